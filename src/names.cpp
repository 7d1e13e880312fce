// The interned names and texts, and the constants made of them.
#include "names.hpp"

#include <initializer_list>

namespace velgrin {

namespace {

Ref interned(const char* text) {
    Ref s = check(PyUnicode_InternFromString(text));
    // A str keeps its hash once computed, so later dictionary lookups need not work it out again.
    if (PyObject_Hash(s.get()) == -1) fail();
    return s;
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t pos = 0;
    // PyTuple_SET_ITEM steals a reference, so each item gets a new one to give away and the
    // caller's stays valid.
    for (PyObject* obj : items) PyTuple_SET_ITEM(t.get(), pos++, Ref::borrow(obj).release());
    return t;
}

}  // namespace

void make_names() {
    InternedNames& k = names();
#define VELGRIN_MAKE_NAME(n) k.n = interned(#n);
#define VELGRIN_MAKE_TEXT(n, t) k.n = interned(t);
    // X(sys) becomes k.sys = interned("sys"); in the texts, X(red_text, "red") becomes k.red_text
    // = interned("red").
    VELGRIN_NAMES(VELGRIN_MAKE_NAME)
    VELGRIN_TEXTS(VELGRIN_MAKE_TEXT)
#undef VELGRIN_MAKE_NAME
#undef VELGRIN_MAKE_TEXT
    k.int0 = new_int(0);
    k.int1 = new_int(1);
    k.int2 = new_int(2);
}

void make_derived_names() {
    InternedNames& k = names();
    // PySlice_New takes a null bound as None, so this is [2:]. make_names must have run before:
    // with int2 still null, the slice would silently be [:].
    k.slice_from_2 = check(PySlice_New(k.int2.get(), nullptr, nullptr));
    k.slice_from_1 = check(PySlice_New(k.int1.get(), nullptr, nullptr));
    k.tuple_of_0 = tuple_of({k.int0.get()});
    k.kw_popen = tuple_of({k.stdout_name.get(), k.stderr_name.get(), k.encoding.get()});
    k.kw_set = tuple_of({k.xlabel.get(), k.ylabel.get(), k.label.get()});
    k.kw_style = tuple_of({k.style.get()});
    k.kw_title = tuple_of({k.parse_math.get()});
    k.kw_axhline = tuple_of({k.y.get(), k.color.get(), k.linestyle.get(), k.label.get()});
}

}  // namespace velgrin
