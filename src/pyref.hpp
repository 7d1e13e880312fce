// Owning references to interpreter objects, and the one way failures travel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>

namespace velgrin {

// A failed interpreter operation. The interpreter's error indicator stays set,
// as C extension code keeps it; this exception only unwinds the C++ frames,
// releasing every reference on the way, to the boundary where the interpreter
// called us (the module's create and exec slots, and sum_seconds). It carries
// where it was raised so that the boundary can name that place in the
// traceback entry it adds. Nothing between the raise and the boundary catches.
struct PyErrorPending {
    const char* file;
    unsigned line;
};

using Here = std::source_location;

[[noreturn]] inline void fail(Here here = Here::current()) {
    throw PyErrorPending{here.file_name(), static_cast<unsigned>(here.line())};
}

// Raises `type` with a message and throws.
[[noreturn]] inline void raise_text(PyObject* type, const std::string& message, Here here = Here::current()) {
    PyErr_SetString(type, message.c_str());
    fail(here);
}

// Move-only owner of one strong reference. Ownership is always said out loud:
// steal() takes over a new reference, borrow() adds one of its own.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref copy() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference from the C API, or the pending error thrown.
inline Ref check(PyObject* p, Here here = Here::current()) {
    if (p == nullptr) fail(here);
    return Ref::steal(p);
}

// A status from the C API (-1 on failure), or the pending error thrown.
inline int check(int status, Here here = Here::current()) {
    if (status < 0) fail(here);
    return status;
}

inline Ref attr(PyObject* obj, PyObject* name, Here here = Here::current()) {
    return check(PyObject_GetAttr(obj, name), here);
}

inline Ref item(PyObject* seq, Py_ssize_t index, Here here = Here::current()) {
    return check(PySequence_GetItem(seq, index), here);
}

inline Ref new_int(Py_ssize_t value, Here here = Here::current()) {
    return check(PyLong_FromSsize_t(value), here);
}

inline Py_ssize_t length(PyObject* obj, Here here = Here::current()) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) fail(here);
    return n;
}

inline bool truth(PyObject* obj, Here here = Here::current()) {
    return check(PyObject_IsTrue(obj), here) != 0;
}

// fn(args...) with positional arguments only.
inline Ref call(PyObject* fn, std::initializer_list<PyObject*> args, Here here = Here::current()) {
    return check(PyObject_Vectorcall(fn, const_cast<PyObject**>(args.begin()), args.size(), nullptr),
                 here);
}

// fn(positional..., name=value...): kwnames is a tuple of the keyword names,
// and the last len(kwnames) entries of args are their values, in that order.
inline Ref call_kw(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames,
                   Here here = Here::current()) {
    const auto nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return check(PyObject_Vectorcall(fn, const_cast<PyObject**>(args.begin()), args.size() - nkw,
                                     kwnames),
                 here);
}

inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                       Here here = Here::current()) {
    return call(attr(obj, name, here).get(), args, here);
}

inline void append(PyObject* list, PyObject* value, Here here = Here::current()) {
    check(PyList_Append(list, value), here);
}

}  // namespace velgrin
