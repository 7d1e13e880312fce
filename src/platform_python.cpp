// The platform layer's functions that read interpreter objects.
#include "platform.hpp"

#include "pyref.hpp"

#include <cerrno>

namespace velgrin::platform {

namespace {

long long integer_of(Ref value) {
    const long long out = PyLong_AsLongLong(value.get());
    if (out == -1 && PyErr_Occurred()) fail();
    return out;
}

}  // namespace

#ifdef _WIN32

void set_os_error(int code) { PyErr_SetFromWindowsErr(code); }

// The descriptor belongs to the interpreter's C runtime, which may not be
// the one this module was built with; the interpreter's own msvcrt module
// turns it into the operating system's handle, which every runtime shares.
PipeEnd pipe_end(PyObject* pipe) {
    Ref fd = check(PyObject_CallMethod(pipe, "fileno", nullptr));
    Ref msvcrt = check(PyImport_ImportModule("msvcrt"));
    Ref handle = check(PyObject_CallMethod(msvcrt.get(), "get_osfhandle", "O", fd.get()));
    return static_cast<PipeEnd>(integer_of(std::move(handle)));
}

ChildHandle child_handle(PyObject* popen) {
    return static_cast<ChildHandle>(integer_of(check(PyObject_GetAttrString(popen, "_handle"))));
}

namespace {

// Wraps sys.excepthook: the original hook shows the error, then the console
// waits for Enter so that a window opened by dropping a file stays readable.
PyObject* pause_after_error(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* shown = PyObject_Vectorcall(original, args, static_cast<size_t>(nargs), nullptr);
    if (shown == nullptr) return nullptr;
    Py_DECREF(shown);
    // A prompt shows the error itself and waits anyway: at a plain prompt
    // sys.ps1 is set (sys.flags.interactive is 0 there); with -i the
    // prompt follows the script.
    PyObject* flags = PySys_GetObject("flags");
    PyObject* interactive = flags ? PyObject_GetAttrString(flags, "interactive") : nullptr;
    const bool at_prompt = PySys_GetObject("ps1") != nullptr ||
                           (interactive != nullptr && PyObject_IsTrue(interactive) == 1);
    Py_XDECREF(interactive);
    PyErr_Clear();
    if (console_pause_applies(at_prompt, input_is_console())) {
        PyObject* answer = PyObject_CallFunction(PyDict_GetItemString(PyEval_GetBuiltins(), "input"),
                                                 "s", "Press Enter to close this window.");
        if (answer == nullptr) PyErr_Clear();
        Py_XDECREF(answer);
    }
    Py_RETURN_NONE;
}

PyMethodDef pause_def = {"pause_after_error", reinterpret_cast<PyCFunction>(
                                                  reinterpret_cast<void (*)()>(pause_after_error)),
                         METH_FASTCALL, nullptr};

}  // namespace

void arm_console_pause() {
    static bool armed = false;
    if (armed) return;
    armed = true;
    const ErrorScope pending;
    PyObject* original = PySys_GetObject("excepthook");
    if (original != nullptr) {
        PyObject* hook = PyCFunction_New(&pause_def, original);
        if (hook != nullptr && PySys_SetObject("excepthook", hook) < 0) PyErr_Clear();
        Py_XDECREF(hook);
    }
    PyErr_Clear();
}

#else

void set_os_error(int code) {
    errno = code;
    PyErr_SetFromErrno(PyExc_OSError);
}

PipeEnd pipe_end(PyObject* pipe) {
    return static_cast<PipeEnd>(integer_of(check(PyObject_CallMethod(pipe, "fileno", nullptr))));
}

ChildHandle child_handle(PyObject* popen) {
    return static_cast<ChildHandle>(integer_of(check(PyObject_GetAttrString(popen, "pid"))));
}

void arm_console_pause() {}

#endif

}  // namespace velgrin::platform
