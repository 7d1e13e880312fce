// The batch's policy: how many tools it runs side by side.
#include <algorithm>

#include "namespace.hpp"
#include "phases.hpp"

namespace velgrin {

Py_ssize_t tools_side_by_side() {
    Ref cores = check(PyObject_CallMethod(lookup(names().os.get()).get(), "cpu_count", nullptr));
    if (cores.get() == Py_None) return 1;
    const Py_ssize_t count = PyLong_AsSsize_t(cores.get());
    if (count == -1 && PyErr_Occurred()) fail();
    return std::max<Py_ssize_t>(1, count);
}

}  // namespace velgrin
