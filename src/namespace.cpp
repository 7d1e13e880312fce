// The module namespace and the facilities every stage shares.
#include "namespace.hpp"

#include <frameobject.h>

#include <initializer_list>
#include <new>

namespace velgrin {

Process& process() {
    // Deliberately never destroyed: its references outlive the interpreter.
    static Process* record = new Process();
    return *record;
}

Ref lookup(PyObject* name, Here here) {
    Process& p = process();
    PyObject* found = PyDict_GetItemWithError(p.namespace_.get(), name);
    if (found == nullptr) {
        if (PyErr_Occurred()) fail(here);
        found = PyDict_GetItemWithError(p.builtin_dict.get(), name);
        if (found == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            fail(here);
        }
    }
    return Ref::borrow(found);
}

void store(PyObject* name, PyObject* value, Here here) {
    check(PyDict_SetItem(process().namespace_.get(), name, value), here);
}

void print_one(PyObject* obj, Here here) {
    Process& p = process();
    if (!p.print) p.print = attr(p.builtins.get(), names().print.get(), here);
    call(p.print.get(), {obj}, here);
}

void raise_text(PyObject* type, const std::string& message, Here here) {
    PyErr_SetString(type, message.c_str());
    fail(here);
}

void add_traceback(const char* function, const char* file, unsigned line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file, function, static_cast<int>(line));
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        PyObject* globals = process().namespace_.get();
        Ref scratch;
        if (globals == nullptr) {
            scratch = Ref::steal(PyDict_New());
            globals = scratch.get();
        }
        if (globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    if (frame == nullptr) {
        // Could not build the entry; keep the original error rather than this one.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        Py_XDECREF(code);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    Py_DECREF(code);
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

namespace {

Ref interned(const char* text) {
    Ref s = check(PyUnicode_InternFromString(text));
    if (PyObject_Hash(s.get()) == -1) fail();
    return s;
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t pos = 0;
    for (PyObject* obj : items) PyTuple_SET_ITEM(t.get(), pos++, Ref::borrow(obj).release());
    return t;
}

}  // namespace

void make_constants() {
    Constants& k = process().k;
#define VELGRIN_MAKE_NAME(n) k.n = interned(#n);
#define VELGRIN_MAKE_TEXT(n, t) k.n = interned(t);
    VELGRIN_NAMES(VELGRIN_MAKE_NAME)
    VELGRIN_TEXTS(VELGRIN_MAKE_TEXT)
#undef VELGRIN_MAKE_NAME
#undef VELGRIN_MAKE_TEXT
    k.int0 = new_int(0);
    k.int1 = new_int(1);
    k.int2 = new_int(2);
}

namespace {

void make_derived_constants() {
    Constants& k = process().k;
    k.slice_from_2 = check(PySlice_New(k.int2.get(), nullptr, nullptr));
    k.slice_from_1 = check(PySlice_New(k.int1.get(), nullptr, nullptr));
    k.tuple_of_0 = tuple_of({k.int0.get()});
    k.kw_popen = tuple_of({k.stdout_name.get(), k.stderr_name.get(), k.encoding.get()});
    k.kw_set = tuple_of({k.xlabel.get(), k.ylabel.get(), k.label.get()});
    k.kw_style = tuple_of({k.style.get()});
    k.kw_title = tuple_of({k.parse_math.get()});
    k.kw_axhline = tuple_of({k.y.get(), k.color.get(), k.linestyle.get(), k.label.get()});
}

Ref builtin(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(process().builtin_dict.get(), name);
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        fail();
    }
    return Ref::borrow(found);
}

}  // namespace

void make_builtins_and_derived_constants() {
    Process& p = process();
    p.filter = builtin(names().filter.get());
    p.sum = builtin(names().sum.get());
    p.range = builtin(names().range.get());
    p.round = builtin(names().round.get());
    make_derived_constants();
}

}  // namespace velgrin
