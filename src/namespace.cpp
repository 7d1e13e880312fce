// The module namespace: lookup and store, and the built-ins behind it.
#include "namespace.hpp"

#include "handles.hpp"

namespace velgrin {

namespace {

// The built-in of that name; NameError when there is none.
PyObject* builtin_or_raise(PyObject* name, Here here) {
    PyObject* found = PyDict_GetItemWithError(handles().builtin_dict.get(), name);
    if (found == nullptr) {
        // A null result means either a missing name or a failed lookup; an error already pending
        // is kept, not replaced by NameError.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        fail(here);
    }
    return found;
}

}  // namespace

Ref lookup(PyObject* name, Here here) {
    PyObject* found = PyDict_GetItemWithError(handles().namespace_.get(), name);
    if (found == nullptr) {
        // Only a name that is truly absent goes on to the built-ins, so a stored `sum` would hide
        // the built-in one.
        if (PyErr_Occurred()) fail(here);
        found = builtin_or_raise(name, here);
    }
    // The dictionary only lends its reference; with one of its own, the caller's value outlives a
    // later store under the same name.
    return Ref::borrow(found);
}

void store(PyObject* name, PyObject* value, Here here) {
    check(PyDict_SetItem(handles().namespace_.get(), name, value), here);
}

std::string file_system_text(PyObject* text) {
    if (text == Py_None) return "";
    Ref bytes = call(attr(lookup(names().os.get()).get(), names().fsencode.get()).get(), {text});
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Passes over the module namespace, so nothing stored there can stand in for these four. Needs
// builtin_dict and the interned names, which prepare_module sets first.
void find_builtins() {
    InterpreterHandles& h = handles();
    InternedNames& k = names();
    h.filter = Ref::borrow(builtin_or_raise(k.filter.get(), Here::current()));
    h.sum = Ref::borrow(builtin_or_raise(k.sum.get(), Here::current()));
    h.range = Ref::borrow(builtin_or_raise(k.range.get(), Here::current()));
    h.round = Ref::borrow(builtin_or_raise(k.round.get(), Here::current()));
}

}  // namespace velgrin
