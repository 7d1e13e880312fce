// The run's lines on the console.
#include "console.hpp"

#include "handles.hpp"
#include "names.hpp"

namespace velgrin {

void print_one(PyObject* obj, Here here) {
    InterpreterHandles& h = handles();
    // Looked up on the first call and kept in the handles, so later calls skip the lookup.
    if (!h.print) h.print = attr(h.builtins.get(), names().print.get(), here);
    call(h.print.get(), {obj}, here);
}

void tell_on_stderr(PyObject* line) {
    // A missing sys.stderr gives null without setting an exception, so the early return has none
    // to clear.
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!err || err.get() == Py_None) return;
    call_method(err.get(), names().write.get(), {line});
    call_method(err.get(), names().flush.get());
}

}  // namespace velgrin
