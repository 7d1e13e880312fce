// Windows and POSIX versions of the platform layer.
#include "platform.hpp"

#include "pyref.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velgrin::platform {

#ifdef _WIN32

std::string probe_tool() { return ".\\ffprobe.exe"; }

std::string probe_tool_missing(const std::string&) {
    if (_access("ffprobe.exe", 0) == 0) return "";
    return "ffprobe.exe, the FFmpeg probe tool, must be in the working folder";
}

long read_some(int fd, char* buffer, std::size_t size) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return _read(fd, buffer, chunk);
}

namespace {

// Wraps sys.excepthook: the original hook shows the error, then the console
// waits for Enter so that a window opened by dropping a file stays readable.
PyObject* pause_after_error(PyObject* original, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* shown = PyObject_Vectorcall(original, args, static_cast<size_t>(nargs), nullptr);
    if (shown == nullptr) return nullptr;
    Py_DECREF(shown);
    PyObject* flags = PySys_GetObject("flags");
    PyObject* interactive = flags ? PyObject_GetAttrString(flags, "interactive") : nullptr;
    const bool at_prompt = interactive != nullptr && PyObject_IsTrue(interactive) == 1;
    Py_XDECREF(interactive);
    PyErr_Clear();
    if (!at_prompt && _isatty(0)) {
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
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* original = PySys_GetObject("excepthook");
    if (original != nullptr) {
        PyObject* hook = PyCFunction_New(&pause_def, original);
        if (hook != nullptr && PySys_SetObject("excepthook", hook) < 0) PyErr_Clear();
        Py_XDECREF(hook);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

#else

std::string probe_tool() {
    struct stat info;
    if (stat("./ffprobe", &info) == 0 && S_ISREG(info.st_mode) && access("./ffprobe", X_OK) == 0)
        return "./ffprobe";
    return "ffprobe";
}

std::string probe_tool_missing(const std::string& tool) {
    if (tool != "ffprobe") return "";
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string candidate(rest.substr(0, colon));
        if (candidate.empty()) candidate.push_back('.');  // an empty PATH entry is the working folder
        candidate.append("/ffprobe");
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return "";
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    std::string why = "ffprobe, the FFmpeg probe tool, was found neither in the working folder nor on the PATH";
    if (access("./ffprobe", F_OK) == 0) why += " (./ffprobe is there but is not an executable file)";
    return why;
}

long read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void arm_console_pause() {}

#endif

}  // namespace velgrin::platform
