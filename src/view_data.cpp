// What the views draw beyond the per-second totals: the groups of pictures
// (VELGRIN_VIEW=gop) and the peak over a window (VELGRIN_PEAK).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "namespace.hpp"
#include "phases.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

double frame_interval(const std::vector<double>& times) {
    // The median step between frames in a row: the stream's frame interval,
    // whatever a few late or doubled frames do.
    std::vector<double> steps;
    steps.reserve(times.size());
    for (std::size_t at = 1; at < times.size(); ++at)
        if (times[at] > times[at - 1]) steps.push_back(times[at] - times[at - 1]);
    if (steps.empty()) return 0.0;
    auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle;
}

}  // namespace

void list_gops() {
    Process& p = process();
    if (p.view != "gop") return;
    Constants& k = names();
    Ref time_list = lookup(k.time_list.get());
    Ref size_list = lookup(k.size_list.get());
    Ref type_list = lookup(k.type_list.get());
    const std::vector<double> times = doubles_of(time_list.get());
    const std::vector<double> sizes = doubles_of(size_list.get());
    const std::size_t count = std::min(times.size(), sizes.size());
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < count; ++at) {
        if (static_cast<Py_ssize_t>(at) >= PyList_GET_SIZE(type_list.get())) break;
        if (is_key_entry(PyList_GET_ITEM(type_list.get(), static_cast<Py_ssize_t>(at)))) starts.push_back(at);
    }
    // The frames before the first key frame are a group of their own.
    if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
    const double interval = frame_interval(times);
    Ref gops = check(PyList_New(0));
    for (std::size_t g = 0; g < starts.size() && count > 0; ++g) {
        const std::size_t from = starts[g], upto = g + 1 < starts.size() ? starts[g + 1] : count;
        const double start = times[from];
        const double end = upto < count ? times[upto] : times[count - 1] + interval;
        double kib = 0.0;
        for (std::size_t at = from; at < upto; ++at) kib += sizes[at];
        const double duration = end - start;
        const double rate = duration > 0.0 ? kib / duration : NAN;
        append(gops.get(), check(Py_BuildValue("(ddndd)", start, duration, static_cast<Py_ssize_t>(upto - from), kib,
                                               rate)).get());
    }
    store(check(PyUnicode_InternFromString("gop_list")).get(), gops.get());
}

void find_peak() {
    Process& p = process();
    if (p.peak_seconds == 0) return;
    Constants& k = names();
    const std::vector<double> totals = doubles_of(check(PySequence_List(lookup(k.summed_list.get()).get())).get());
    const std::size_t window = static_cast<std::size_t>(p.peak_seconds);
    if (window > totals.size())
        raise_text(PyExc_ValueError, "VELGRIN_PEAK is set to '" + std::to_string(p.peak_seconds) +
                                         "', which velgrin does not know: the film has " +
                                         std::to_string(totals.size()) +
                                         " whole seconds charted; set it to a window no longer than that");
    // Each window's sum afresh: the totals are whole bytes in KiB, so the
    // sums are exact whichever way they are added, and a NaN second spoils
    // only the windows that hold it.
    std::size_t best_start = 0;
    double best = NAN;
    for (std::size_t start = 0; start + window <= totals.size(); ++start) {
        double sum = 0.0;
        for (std::size_t at = start; at < start + window; ++at) sum += totals[at];
        if (sum > best || (std::isnan(best) && !std::isnan(sum))) {
            best = sum;
            best_start = start;
        }
    }
    Ref peak = check(Py_BuildValue("(nd)", static_cast<Py_ssize_t>(best_start), best / static_cast<double>(window)));
    store(check(PyUnicode_InternFromString("peak")).get(), peak.get());
}

}  // namespace velgrin
