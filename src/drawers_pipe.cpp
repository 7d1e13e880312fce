// The messages between a saving batch and its drawers (see drawers_pipe.hpp).
#include "drawers_pipe.hpp"

#include <cstdint>

namespace velgrin {

// The local static holds the one owned reference for the life of the process, and each caller gets
// a reference of its own. An import that throws leaves the static unset, so the next call tries
// again.
Ref pickle_module() {
    static PyObject* module = check(PyImport_ImportModule("pickle")).release();  // kept, as the constants are
    return Ref::borrow(module);
}

void write_message(PyObject* file, PyObject* message) {
    Ref data = check(PyObject_CallMethod(pickle_module().get(), "dumps", "Oi", message, 5));
    const auto size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.get()));
    char head[8];
    // Lowest byte first, whatever the machine's own order: a size of 300 gives 44, 1, then six
    // zeros, which read_message puts back as 44 + (1 << 8).
    for (int at = 0; at < 8; ++at) head[at] = static_cast<char>((size >> (8 * at)) & 0xff);
    Ref whole = check(PyBytes_FromStringAndSize(head, 8));
    // PyBytes_Concat replaces the reference in place and sets it to null on failure, so ownership
    // leaves the Ref for the call and is taken back after it.
    PyObject* joined = whole.release();
    PyBytes_Concat(&joined, data.get());
    whole = Ref::steal(joined);
    if (!whole) fail();
    check(PyObject_CallMethod(file, "write", "O", whole.get()));
    // Without the flush a short message could stay in the stream's buffer while each side waits
    // for the other.
    check(PyObject_CallMethod(file, "flush", nullptr));
}

Ref read_message(PyObject* file) {
    Ref head = check(PyObject_CallMethod(file, "read", "i", 8));
    // The read waits for the full count unless the pipe ends, so fewer bytes, here or in the body
    // below, mean the other side closed it, even mid-message.
    if (PyBytes_GET_SIZE(head.get()) < 8) return Ref();
    std::uint64_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(head.get()));
    for (int at = 0; at < 8; ++at) size |= static_cast<std::uint64_t>(bytes[at]) << (8 * at);
    Ref data = check(PyObject_CallMethod(file, "read", "n", static_cast<Py_ssize_t>(size)));
    if (static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.get())) < size) return Ref();
    return check(PyObject_CallMethod(pickle_module().get(), "loads", "O", data.get()));
}

Ref failure_from(PyObject* sent) {
    if (sent == Py_None) return Ref();
    PyObject* type_name = PyTuple_GET_ITEM(sent, 0);
    PyObject* text = PyTuple_GET_ITEM(sent, 1);
    PyObject* pickled = PyTuple_GET_ITEM(sent, 2);
    const bool an_exception = PyTuple_GET_ITEM(sent, 3) == Py_True;
    if (pickled != Py_None) {
        PyObject* error = PyObject_CallMethod(pickle_module().get(), "loads", "O", pickled);
        if (error == nullptr) {
            clear_only_an_exception();
        } else {
            Ref held = Ref::steal(error);
            // Unpickling can succeed and still give another object or type, which is dropped for
            // the rebuilt one below.
            if (PyExceptionInstance_Check(error) &&
                PyUnicode_CompareWithASCIIString(type_name, Py_TYPE(error)->tp_name) == 0)
                return held;
        }
    }
    // The base keeps what an "except Exception" catches: a KeyboardInterrupt rebuilt here still
    // passes it by.
    Ref bases = check(PyTuple_Pack(1, an_exception ? PyExc_Exception : PyExc_BaseException));
    Ref body = check(PyDict_New());
    Ref type = check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "OOO", type_name, bases.get(),
                                           body.get()));
    return call(type.get(), {text});
}

Ref failure_to_send(PyObject* error) {
    // None stands for no failure, and failure_from turns it back into null.
    if (error == nullptr) return Ref::borrow(Py_None);
    Ref type_name = check(PyUnicode_FromString(Py_TYPE(error)->tp_name));
    PyObject* text = PyObject_Str(error);
    if (text == nullptr) {
        clear_only_an_exception();
        // An exception whose own str() raises is sent with an empty text.
        text = PyUnicode_FromString("");
    }
    Ref held_text = check(text);
    PyObject* pickled = PyObject_CallMethod(pickle_module().get(), "dumps", "Oi", error, 5);
    if (pickled == nullptr) {
        clear_only_an_exception();  // sent by its type's name and its text alone
        pickled = Py_NewRef(Py_None);
    }
    Ref held_pickled = Ref::steal(pickled);
    return check(Py_BuildValue("(OOOO)", type_name.get(), held_text.get(), held_pickled.get(),
                               PyErr_GivenExceptionMatches(error, PyExc_Exception) ? Py_True : Py_False));
}

}  // namespace velgrin
