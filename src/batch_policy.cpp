// The batch's policy: how many tools it runs side by side.
#include <algorithm>
#include <optional>

#include "namespace.hpp"
#include "probe.hpp"

namespace velgrin {

namespace {

// What a tool running beside the others holds open: the read ends of its
// two output pipes, and while it starts the write ends and the pipe that
// reports a failed start.
constexpr Py_ssize_t descriptors_a_tool = 4;

// A whole number from `value`, or nothing for None.
std::optional<Py_ssize_t> count_of(PyObject* value) {
    if (value == Py_None) return std::nullopt;
    const Py_ssize_t count = PyLong_AsSsize_t(value);
    if (count == -1 && PyErr_Occurred()) fail();
    return count;
}

// The cores this process may run on: those its CPU affinity allows (what
// os.process_cpu_count says from 3.13 on, os.sched_getaffinity where the
// system has it), else the machine's; nothing when no count is known.
std::optional<Py_ssize_t> usable_cores() {
    Ref os = lookup(names().os.get());
    if (PyObject_HasAttrString(os.get(), "process_cpu_count"))
        return count_of(check(PyObject_CallMethod(os.get(), "process_cpu_count", nullptr)).get());
    if (PyObject_HasAttrString(os.get(), "sched_getaffinity")) {
        Ref allowed = check(PyObject_CallMethod(os.get(), "sched_getaffinity", "i", 0));
        return length(allowed.get());
    }
    return count_of(check(PyObject_CallMethod(os.get(), "cpu_count", nullptr)).get());
}

// The tools whose descriptors take at most a quarter of the process's soft
// limit of open descriptors, so that the imports and the charts keep three
// quarters of it; nothing where the system sets no such limit (Windows).
std::optional<Py_ssize_t> tools_the_descriptors_allow() {
    Ref resource = Ref::steal(PyImport_ImportModule("resource"));
    if (!resource) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) fail();
        PyErr_Clear();
        return std::nullopt;
    }
    Ref kind = attr(resource.get(), check(PyUnicode_InternFromString("RLIMIT_NOFILE")).get());
    Ref limits = check(PyObject_CallMethod(resource.get(), "getrlimit", "O", kind.get()));
    Ref unlimited = attr(resource.get(), check(PyUnicode_InternFromString("RLIM_INFINITY")).get());
    Ref soft = item(limits.get(), 0);
    if (check(PyObject_RichCompareBool(soft.get(), unlimited.get(), Py_EQ)) == 1) return std::nullopt;
    const std::optional<Py_ssize_t> descriptors = count_of(soft.get());
    if (!descriptors || *descriptors < 0) return std::nullopt;
    return *descriptors / 4 / descriptors_a_tool;
}

}  // namespace

Py_ssize_t tools_side_by_side() {
    Py_ssize_t count = usable_cores().value_or(1);
    if (const std::optional<Py_ssize_t> allowed = tools_the_descriptors_allow()) count = std::min(count, *allowed);
    return std::max<Py_ssize_t>(1, count);
}

}  // namespace velgrin
