// Traceback entries for the places C++ code failed, and the boundary's
// conversion of a C++ failure into the pending error.
#include "traceback.hpp"

#include <frameobject.h>

#include <new>

#include "handles.hpp"

namespace velgrin {

void add_traceback(const char* function, const char* file, unsigned line) {
    PyCodeObject* code = nullptr;
    PyFrameObject* frame = nullptr;
    {
        // Could an entry not be built, the original error stays rather than this one.
        const ErrorScope pending;
        code = PyCode_NewEmpty(file, function, static_cast<int>(line));
        if (code != nullptr) {
            PyObject* globals = handles().namespace_.get();
            Ref scratch;
            if (globals == nullptr) {
                scratch = Ref::steal(PyDict_New());
                globals = scratch.get();
            }
            if (globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
        }
        if (frame == nullptr) PyErr_Clear();
    }
    if (frame != nullptr) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

PyObject* error_of_current_exception(const char* what, const char* entry) noexcept {
    try {
        throw;
    } catch (const PyErrorPending& where) {
        if (entry != nullptr) add_traceback(entry, where.file, where.line);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception in %s", what);
    }
    return nullptr;
}

}  // namespace velgrin
