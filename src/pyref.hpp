// Owning references to interpreter objects, and the one way failures travel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace velgrin {

// A failed interpreter operation. The interpreter's error indicator stays set,
// as C extension code keeps it; this exception only unwinds the C++ frames,
// releasing every reference on the way, to the boundary where the interpreter
// called us (the module's create and exec slots, sum_seconds and the chart's
// callbacks). It carries where it was raised so that the boundary can name
// that place in the traceback entry it adds.
//
// Between the raise and the boundary a catch does one of three things, and
// nothing else: it passes over a failure that is an Exception and throws on
// anything else (clear_only_an_exception); it keeps the pending error while
// the cleanup of a run calls the interpreter (ErrorScope,
// keeping_first_error in interpreter.hpp); or it takes the error over as an
// object, an Exception only (ErrorScope::take: a batch's failed file, a
// message that wraps the error).
struct PyErrorPending {
    const char* file;
    unsigned line;
};

using Here = std::source_location;

[[noreturn]] inline void fail(Here here = Here::current()) {
    throw PyErrorPending{here.file_name(), static_cast<unsigned>(here.line())};
}

// A pending Exception (a failure the caller passes over) cleared; anything
// else (a Ctrl-C's KeyboardInterrupt, SystemExit, GeneratorExit) ends the
// run: `caught` thrown on, from a catch, or a new PyErrorPending.
inline void clear_only_an_exception(const PyErrorPending& caught) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw caught;
    PyErr_Clear();
}
inline void clear_only_an_exception(Here here = Here::current()) {
    clear_only_an_exception(PyErrorPending{here.file_name(), static_cast<unsigned>(here.line())});
}

// The pending error, if any, taken out for the life of the scope, so that
// cleanup code may call the interpreter, and put back at its end in place
// of whatever that code raised (as nanobind's error_scope does). With
// nothing pending at the start, what the scope's code raises stays.
class ErrorScope {
public:
    ErrorScope() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    ~ErrorScope() {
        if (type_ != nullptr) PyErr_Restore(type_, value_, tb_);
    }

    // Whether an error was pending at the start (and is still held).
    bool holds() const noexcept { return type_ != nullptr; }
    bool holds_an_exception() const noexcept {
        return type_ != nullptr && PyErr_GivenExceptionMatches(type_, PyExc_Exception);
    }
    // Lets the held error go: nothing is put back.
    void drop() noexcept {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
        type_ = value_ = tb_ = nullptr;
    }
    // The held error as an exception object, normalised and with its
    // traceback; nothing is put back. Null when nothing was held.
    PyObject* take() noexcept {
        if (type_ == nullptr) return nullptr;
        PyErr_NormalizeException(&type_, &value_, &tb_);
        if (tb_ != nullptr) PyException_SetTraceback(value_, tb_);
        PyObject* value = value_;
        value_ = nullptr;
        drop();
        return value;
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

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

// A text object from UTF-8 bytes; UnicodeDecodeError for bytes that are not.
inline Ref utf8_text(std::string_view bytes, Here here = Here::current()) {
    return check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr), here);
}
// A text object from bytes meant as UTF-8, each byte that is not shown as
// U+FFFD: for what the run shows, never fails on a tool's bytes.
inline Ref utf8_text_replacing(std::string_view bytes, Here here = Here::current()) {
    return check(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"), here);
}

// str(obj) as UTF-8.
inline std::string text_of(PyObject* obj, Here here = Here::current()) {
    Ref text = check(PyObject_Str(obj), here);
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (utf8 == nullptr) fail(here);
    return utf8;
}

inline void append(PyObject* list, PyObject* value, Here here = Here::current()) {
    check(PyList_Append(list, value), here);
}

}  // namespace velgrin
