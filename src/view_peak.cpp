// The peak over a window (VELGRIN_PEAK): the highest average over that
// many seconds in a row, marked in the seconds view and kept in a batch.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "batch.hpp"
#include "chart.hpp"
#include "console.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "settings.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

PyObject* peak_name() {
    static PyObject* name = check(PyUnicode_InternFromString("peak")).release();  // kept, as the constants are
    return name;
}

}  // namespace

void find_peak(PyObject* video) {
    const Settings& s = settings();
    if (s.peak_seconds == 0) return;
    InternedNames& k = names();
    const std::vector<double> totals = doubles_of(check(PySequence_List(lookup(k.summed_list.get()).get())).get());
    const std::size_t window = static_cast<std::size_t>(s.peak_seconds);
    if (window > totals.size()) {
        if (video == nullptr)
            raise_text(PyExc_ValueError, "VELGRIN_PEAK is set to '" + std::to_string(s.peak_seconds) +
                                             "', which velgrin does not know: the film has " +
                                             std::to_string(totals.size()) +
                                             " whole seconds charted; set it to a window no longer than that");
        // The setting suits the batch's other files: this one has no peak,
        // and every other value as always.
        store(peak_name(), Py_None);
        tell_on_stderr(check(PyUnicode_FromFormat("velgrin: %U: no peak: VELGRIN_PEAK=%ld is longer than its %zu "
                                                  "whole seconds charted\n",
                                                  video, s.peak_seconds, totals.size()))
                           .get());
        return;
    }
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
    const auto start_second = static_cast<Py_ssize_t>(summed_from() + static_cast<long long>(best_start));
    Ref peak = check(Py_BuildValue("(nd)", start_second, best / static_cast<double>(window)));
    store(peak_name(), peak.get());
}

Ref run_peak() { return lookup(peak_name()); }

}  // namespace velgrin
