// Bitrate aggregation: frame statistics, sum_seconds, the per-second totals
// and the summary lines.
#include "aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"
#include "handles.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "run_state.hpp"
#include "settings.hpp"
#include "traceback.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

// A presentation time beyond this (about 116 days) can only be a corrupt
// timestamp; counting seconds up to it would take hours.
constexpr double longest_plausible_time = 10'000'000.0;

Ref pair_of(PyObject* label, PyObject* value) {
    Ref pair = check(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, Ref::borrow(label).release());
    PyTuple_SET_ITEM(pair.get(), 1, Ref::borrow(value).release());
    return pair;
}

[[noreturn]] void raise_no_frames() {
    const ProbeSource* source = probe_facts().source.get();
    if (source == nullptr) raise_text(PyExc_SystemError, "no probe source was read before the totals");
    raise_text(PyExc_IndexError, source->no_records_message());
}

// --- sum_seconds, callable from Python --------------------------------------

[[noreturn]] void raise_positional_count(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "sum_seconds", "exactly", static_cast<Py_ssize_t>(2), "s", given);
    fail();
}

// The two arguments (list, x) from a vectorcall, with the interpreter's rules
// for a function of exactly two arguments that may also be named.
std::pair<PyObject*, PyObject*> sum_seconds_arguments(PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != 2) raise_positional_count(nargs);
        return {args[0], args[1]};
    }
    if (nargs > 2) raise_positional_count(nargs);
    PyObject* values[2] = {nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
    PyObject* const parameters[2] = {names().list.get(), names().x.get()};
    for (Py_ssize_t pos = 0; pos < nkw; ++pos) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, pos);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "sum_seconds");
            fail();
        }
        int slot = -1;
        for (int candidate = 0; candidate < 2 && slot < 0; ++candidate) {
            if (keyword == parameters[candidate]) slot = candidate;
        }
        for (int candidate = 0; candidate < 2 && slot < 0; ++candidate) {
            const int equal = PyUnicode_Compare(keyword, parameters[candidate]);
            if (equal == -1 && PyErr_Occurred()) fail();
            if (equal == 0) slot = candidate;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         "sum_seconds", keyword);
            fail();
        }
        if (slot < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         "sum_seconds", keyword);
            fail();
        }
        values[slot] = args[nargs + pos];
    }
    if (values[0] == nullptr) raise_positional_count(0);
    if (values[1] == nullptr) raise_positional_count(1);
    return {values[0], values[1]};
}

// Whether element <= x fails: the element that ends the second.
bool ends_second(PyObject* element, PyObject* x) {
    Ref within = check(PyObject_RichCompare(element, x, Py_LE));
    return !truth(within.get());
}

Ref position_in_time_list(PyObject* element) {
    Ref found = call_method(lookup(names().time_list.get()).get(), names().index.get(), {element});
    return check(PyNumber_Long(found.get()));
}

Ref sum_seconds_body(PyObject* list, PyObject* x) {
    if (PyList_CheckExact(list) || PyTuple_CheckExact(list)) {
        const bool is_list = PyList_CheckExact(list);
        for (Py_ssize_t pos = 0;; ++pos) {
            // The length is read again at every step: a comparison may change the list.
            const Py_ssize_t size = is_list ? PyList_GET_SIZE(list) : PyTuple_GET_SIZE(list);
            if (pos >= size) break;
            Ref element =
                Ref::borrow(is_list ? PyList_GET_ITEM(list, pos) : PyTuple_GET_ITEM(list, pos));
            if (ends_second(element.get(), x)) return position_in_time_list(element.get());
        }
    } else {
        Ref iterator = check(PyObject_GetIter(list));
        while (PyObject* next = PyIter_Next(iterator.get())) {
            Ref element = Ref::steal(next);
            if (ends_second(element.get(), x)) return position_in_time_list(element.get());
        }
        if (PyErr_Occurred()) fail();
    }
    return Ref::borrow(Py_None);
}

PyObject* sum_seconds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return called_from_python("sum_seconds", "velgrin.sum_seconds", [&] {
        const auto [list, x] = sum_seconds_arguments(args, nargs, kwnames);
        return sum_seconds_body(list, x).release();
    });
}

PyMethodDef sum_seconds_def = {
    "sum_seconds",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_seconds)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

// --- the per-second loop ----------------------------------------------------

// The first frame at or after `lower` whose time is not <= x (a NaN time
// never is). The boundary it gives is also the first position of the whole
// list holding that time, so list.index finds the frame itself: every frame
// before the previous boundary is <= the previous second, and every frame
// from there to this one is <= x, so no earlier time can equal one above x.
// Each pass therefore starts where the last one stopped, and the scan over
// the whole loop is linear in the frames plus the seconds, in any order.
std::optional<std::size_t> first_after(const std::vector<double>& times, std::size_t lower,
                                       long long second) {
    const double x = static_cast<double>(second);
    for (std::size_t pos = lower; pos < times.size(); ++pos)
        if (!(times[pos] <= x)) return pos;
    return std::nullopt;
}

// first_after on a list of exact floats, read where they are.
std::optional<std::size_t> first_after_in(PyObject* times, std::size_t lower, long long second) {
    const double x = static_cast<double>(second);
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(times));
    for (std::size_t pos = lower; pos < count; ++pos)
        if (!(PyFloat_AS_DOUBLE(PyList_GET_ITEM(times, static_cast<Py_ssize_t>(pos))) <= x)) return pos;
    return std::nullopt;
}

std::vector<double> times_of(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::vector<double> times(static_cast<std::size_t>(n));
    for (Py_ssize_t pos = 0; pos < n; ++pos) {
        PyObject* time = PyList_GET_ITEM(list, pos);
        double& out = times[static_cast<std::size_t>(pos)];
        if (PyFloat_CheckExact(time)) {
            out = PyFloat_AS_DOUBLE(time);
            continue;
        }
        out = PyFloat_AsDouble(time);
        if (out == -1.0 && PyErr_Occurred()) fail();
    }
    return times;
}

// Whether every item of a list is an exact float.
bool all_floats(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t pos = 0; pos < n; ++pos)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(list, pos))) return false;
    return true;
}

// Whether `sum` is the interpreter's own sum(), not one a program put in
// its place.
bool is_builtin_sum(PyObject* sum) {
    if (!PyCFunction_Check(sum)) return false;
    PyObject* owner = PyCFunction_GET_SELF(sum);
    const char* name = reinterpret_cast<PyCFunctionObject*>(sum)->m_ml->ml_name;
    return owner != nullptr && PyModule_Check(owner) && std::string_view(name) == "sum" &&
           std::string_view(PyModule_GetName(owner) ? PyModule_GetName(owner) : "") == "builtins";
}

// sum() of the sizes [from, upto) of `sizes`, worked out here when that is
// sure to give what sum() gives: exact floats, each a whole number of
// bytes in kibibytes (a multiple of 2^-10, not negative), their total
// below 2^43. Every partial sum is then exact, so any order of adding,
// and the compensated sum of newer interpreters, gives the same float.
// Otherwise nothing, and sum() is called on the slice.
std::optional<Ref> exact_sum(PyObject* sizes, Py_ssize_t from, Py_ssize_t upto) {
    upto = std::min(upto, PyList_GET_SIZE(sizes));
    if (from >= upto) return names().int0.copy();  // sum([]) is the int 0
    constexpr double bound = 8796093022208.0;          // 2^43
    double total = 0.0;
    for (Py_ssize_t pos = from; pos < upto; ++pos) {
        PyObject* size = PyList_GET_ITEM(sizes, pos);
        if (!PyFloat_CheckExact(size)) return std::nullopt;
        const double value = PyFloat_AS_DOUBLE(size);
        const double scaled = value * 1024.0;
        if (!(value >= 0.0) || scaled != std::floor(scaled)) return std::nullopt;
        total += value;
        if (!(total < bound)) return std::nullopt;
    }
    return check(PyFloat_FromDouble(total));
}

// The end of the first second summed: 1, as the plain loop has it, so that
// the first second also holds any frame before 0. A film whose first frame
// is over a second before 0 (a transport stream that crossed its
// timestamps' 33-bit wrap gives the frames before it times down to some
// -95,000 s) is summed from that frame's own second instead, as a late
// start is charted from its first frame's second: its early frames would
// otherwise pile up in one second. A stray early time later in the list
// moves nothing: the loop takes the frames in their order.
long long first_second_end(const std::vector<double>& times, PyObject* floats) {
    const std::size_t count = floats ? static_cast<std::size_t>(PyList_GET_SIZE(floats)) : times.size();
    if (count == 0) return 1;
    const double first = floats ? PyFloat_AS_DOUBLE(PyList_GET_ITEM(floats, 0)) : times[0];
    if (!(first < -1.0)) return 1;
    return static_cast<long long>(std::ceil(first));
}

Ref index_or_none(const std::optional<std::size_t>& index) {
    return index ? new_int(static_cast<Py_ssize_t>(*index)) : Ref::borrow(Py_None);
}

}  // namespace

void frame_statistics() {
    InternedNames& k = names();
    store(k.num_time.get(), new_int(length(lookup(k.time_list.get()).get())).get());
    store(k.num_size.get(), new_int(length(lookup(k.size_list.get()).get())).get());
    Ref times = lookup(k.time_list.get());
    const Py_ssize_t count = PyLong_AsSsize_t(lookup(k.num_time.get()).get());
    if (count == -1 && PyErr_Occurred()) fail();
    if (count == 0) raise_no_frames();
    store(k.duration.get(), item(times.get(), count - 1).get());
    print_one(pair_of(k.duration_label.get(), lookup(k.duration.get()).get()).get());
    print_one(pair_of(k.time_length_label.get(), lookup(k.num_time.get()).get()).get());
    print_one(pair_of(k.size_length_label.get(), lookup(k.num_size.get()).get()).get());
}

void create_sum_seconds() {
    Ref function = check(PyCFunction_NewEx(&sum_seconds_def, nullptr, names().module_name_text.get()));
    store(names().sum_seconds.get(), function.get());
}

void sum_per_second() {
    InternedNames& k = names();
    InterpreterHandles& h = handles();
    Ref time_list = lookup(k.time_list.get());
    Ref size_list = lookup(k.size_list.get());
    Ref seconds_list = lookup(k.seconds_list.get());
    Ref summed_list = lookup(k.summed_list.get());
    const double duration = PyFloat_AsDouble(lookup(k.duration.get()).get());
    if (duration == -1.0 && PyErr_Occurred()) fail();
    if (duration > longest_plausible_time) {
        Ref shown = check(PyObject_Repr(lookup(k.duration.get()).get()));
        raise_text(PyExc_ValueError, "the last frame's presentation time, " + text_of(shown.get()) +
                                         " s, is not a plausible video length; the file's "
                                         "timestamps are corrupt");
    }

    // The times are read from the list's own floats, and a second's sum is
    // worked out here where that gives what sum() gives, without a slice
    // of the sizes. Otherwise the times are copied first: a conversion or
    // a sum could run code that changes the lists.
    // Both lists of floats and the interpreter's own sum(): no code of the
    // program's runs in the loop.
    std::vector<double> converted;
    const bool sums_here = PyList_CheckExact(size_list.get()) && is_builtin_sum(h.sum.get());
    const bool read_in_place = sums_here && PyList_CheckExact(time_list.get()) && all_floats(time_list.get()) &&
                               all_floats(size_list.get());
    if (!read_in_place) converted = times_of(time_list.get());
    long long x = first_second_end(converted, read_in_place ? time_list.get() : nullptr);
    if (static_cast<double>(x) < -longest_plausible_time)
        raise_text(PyExc_ValueError, "the first frame's presentation time, " + std::to_string(x - 1) +
                                         " s, is not a plausible video start; the file's timestamps are corrupt");
    run_state().first_second = x - 1;

    store(k.a.get(), k.int0.get());
    store(k.b.get(), new_int(length(time_list.get())).get());
    store(k.x.get(), x == 1 ? k.int1.get() : new_int(static_cast<Py_ssize_t>(x)).get());

    const double limit = duration + 1.0;
    std::optional<std::size_t> lower = 0;  // nullopt: a None bound, the start
    std::optional<std::size_t> outp;
    bool passed = false;
    while (static_cast<double>(x) < limit) {
        const std::size_t from = lower.value_or(0);
        outp = read_in_place ? first_after_in(time_list.get(), from, x) : first_after(converted, from, x);
        ++x;
        Ref boundary = index_or_none(outp);
        append(seconds_list.get(), boundary.get());
        if (static_cast<double>(x) < limit) {
            const auto upto = outp ? static_cast<Py_ssize_t>(*outp) : PY_SSIZE_T_MAX;
            std::optional<Ref> total;
            if (sums_here) total = exact_sum(size_list.get(), static_cast<Py_ssize_t>(from), upto);
            if (!total) {
                Ref window = check(PyList_GetSlice(size_list.get(), static_cast<Py_ssize_t>(from), upto));
                total = call(h.sum.get(), {window.get()});
            }
            append(summed_list.get(), total->get());
        }
        lower = outp;
        passed = true;
    }
    if (passed) {
        Ref last = index_or_none(outp);
        store(k.outp.get(), last.get());
        store(k.a.get(), last.get());
        store(k.x.get(), new_int(static_cast<Py_ssize_t>(x)).get());
    }
}

bool type_before(PyObject* a, PyObject* b) {
    auto rank = [](PyObject* type) {
        static constexpr const char* first[] = {"I", "P", "B"};
        static constexpr const char* packet[] = {"key", "other"};
        for (int place = 0; place < 3; ++place)
            if (PyUnicode_CompareWithASCIIString(type, first[place]) == 0) return place;
        for (int place = 0; place < 2; ++place)
            if (PyUnicode_CompareWithASCIIString(type, packet[place]) == 0) return place;
        return 3;
    };
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return PyUnicode_Compare(a, b) < 0;  // two texts: no error
}

std::pair<std::size_t, bool> number_of(PyObject* numbers, PyObject* label) {
    PyObject* number = PyDict_GetItemWithError(numbers, label);
    if (number != nullptr) return {PyLong_AsSize_t(number), false};
    if (PyErr_Occurred()) fail();
    const Py_ssize_t next = PyDict_GET_SIZE(numbers);
    check(PyDict_SetItem(numbers, label, new_int(next).get()));
    return {static_cast<std::size_t>(next), true};
}

std::vector<std::vector<double>> sums_by_kind(PyObject* bounds, const std::vector<double>& kib,
                                              const std::vector<std::size_t>& kind_of, std::size_t kinds,
                                              Py_ssize_t seconds, Py_ssize_t counted) {
    const auto count = static_cast<Py_ssize_t>(kib.size());
    std::vector<std::vector<double>> totals(kinds, std::vector<double>(static_cast<std::size_t>(seconds), 0.0));
    auto bound_at = [&](Py_ssize_t second, Py_ssize_t none) {
        PyObject* bound = PyList_GET_ITEM(bounds, second);
        if (bound == Py_None) return none;
        const Py_ssize_t value = PyLong_AsSsize_t(bound);
        if (value == -1 && PyErr_Occurred()) fail();
        return std::clamp<Py_ssize_t>(value, 0, count);
    };
    for (Py_ssize_t second = 0; second < seconds && second < PyList_GET_SIZE(bounds); ++second) {
        const Py_ssize_t from = second == 0 ? 0 : bound_at(second - 1, 0);
        const Py_ssize_t upto = std::min(bound_at(second, count), counted);
        for (Py_ssize_t at = from; at < upto; ++at)
            totals[kind_of[static_cast<std::size_t>(at)]][static_cast<std::size_t>(second)] +=
                kib[static_cast<std::size_t>(at)];
    }
    return totals;
}

void sum_types_per_second() {
    if (!settings().frame_types) return;
    InternedNames& k = names();
    Ref types = lookup(k.type_list.get());
    Ref sizes = lookup(k.size_list.get());
    Ref bounds = lookup(k.seconds_list.get());
    const Py_ssize_t seconds = length(lookup(k.summed_list.get()).get());
    const Py_ssize_t count = PyList_GET_SIZE(sizes.get());
    const Py_ssize_t typed = PyList_GET_SIZE(types.get());
    Ref unknown = untyped_entry();

    // Each entry's type as a number, the types numbered as first met.
    Ref numbers = check(PyDict_New());
    std::vector<std::size_t> type_of(static_cast<std::size_t>(count));
    for (Py_ssize_t at = 0; at < count; ++at) {
        PyObject* type = at < typed ? PyList_GET_ITEM(types.get(), at) : unknown.get();
        type_of[static_cast<std::size_t>(at)] = number_of(numbers.get(), type).first;
    }
    const std::vector<double> kib = times_of(sizes.get());
    const std::size_t kinds = static_cast<std::size_t>(PyDict_GET_SIZE(numbers.get()));
    const std::vector<std::vector<double>> totals =
        sums_by_kind(bounds.get(), kib, type_of, kinds, seconds, count);

    Ref ordered = check(PyDict_Keys(numbers.get()));
    std::vector<PyObject*> kinds_in_order(static_cast<std::size_t>(PyList_GET_SIZE(ordered.get())));
    for (std::size_t at = 0; at < kinds_in_order.size(); ++at)
        kinds_in_order[at] = PyList_GET_ITEM(ordered.get(), static_cast<Py_ssize_t>(at));
    std::sort(kinds_in_order.begin(), kinds_in_order.end(), type_before);
    Ref typed_totals = check(PyDict_New());
    for (PyObject* type : kinds_in_order) {
        const std::vector<double>& per_second = totals[PyLong_AsSize_t(PyDict_GetItem(numbers.get(), type))];
        Ref list = check(PyList_New(seconds));
        for (Py_ssize_t second = 0; second < seconds; ++second)
            PyList_SET_ITEM(list.get(), second,
                            check(PyFloat_FromDouble(per_second[static_cast<std::size_t>(second)])).release());
        check(PyDict_SetItem(typed_totals.get(), type, list.get()));
    }
    store(k.typed_totals.get(), typed_totals.get());
}

long long summed_from() {
    Ref newl = lookup(names().newl.get());
    if (!PyRange_Check(newl.get())) return 0;
    Ref start = check(PyObject_GetAttrString(newl.get(), "start"));
    const long long first = PyLong_AsLongLong(start.get());
    if (first == -1 && PyErr_Occurred()) fail();
    return first;
}

void summarise() {
    InternedNames& k = names();
    InterpreterHandles& h = handles();
    store(k.length.get(), new_int(length(lookup(k.summed_list.get()).get())).get());
    const long long first_second = run_state().first_second;
    if (first_second == 0) {
        store(k.newl.get(), call(h.range.get(), {lookup(k.length.get()).get()}).get());
    } else {
        // The seconds the totals stand for, from the first frame's on.
        Ref first = new_int(static_cast<Py_ssize_t>(first_second));
        Ref end = check(PyNumber_Add(first.get(), lookup(k.length.get()).get()));
        store(k.newl.get(), call(h.range.get(), {first.get(), end.get()}).get());
    }
    print_one(lookup(k.length.get()).get());
    print_one(call(h.sum.get(), {lookup(k.summed_list.get()).get()}).get());
    print_one(call(h.sum.get(), {lookup(k.size_list.get()).get()}).get());
}

}  // namespace velgrin
