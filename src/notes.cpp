// The lines on standard error after line 7: a file that looks cut short or
// damaged (what the tool said, and the frames' length against the
// container's), and the peak.
#include "notes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "chart.hpp"
#include "console.hpp"
#include "frame_scan.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "run_state.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

struct Met {
    double container_seconds = NAN;
    std::string damage;
};

Met& met() {
    static Met kept;
    return kept;
}

void tell_line(const std::string& text) {
    tell_on_stderr(check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")).get());
}

// What the tool writes, among its error lines, on a file that is cut short
// or damaged: the container's reader finding the file end before the data
// it indexed ("partial file"), packets it marks corrupt, and the decoder
// meeting data that ends too soon or is wrong (and hiding the errors).
constexpr std::string_view damage_marks[] = {"partial file",     "corrupt",    "error while decoding",
                                             "invalid nal unit", "truncat",    "concealing",
                                             "invalid data found"};

bool reports_damage(std::string_view line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(damage_marks), std::end(damage_marks),
                       [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

// Seconds to at most three decimals, without trailing zeros: 9.92, 20, 55.125.
std::string seconds_text(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    std::string shown(text);
    if (shown.find('.') != std::string::npos) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    return shown + " s";
}

// The first and the last of the frames' times, and the step before the
// last frame, which stands for the last frame's own length.
struct FramesSpan {
    double first = INFINITY, last = -INFINITY, before_last = -INFINITY;
};

FramesSpan frames_span() {
    Ref times = lookup(names().time_list.get());
    FramesSpan span;
    const Py_ssize_t count = length(times.get());
    for (Py_ssize_t at = 0; at < count; ++at) {
        PyObject* time = PyList_Check(times.get()) ? PyList_GET_ITEM(times.get(), at) : nullptr;
        Ref held = time ? Ref::borrow(time) : item(times.get(), at);
        const double value = as_double(held.get());
        if (std::isnan(value)) continue;
        span.first = std::min(span.first, value);
        if (value > span.last) {
            span.before_last = span.last;
            span.last = value;
        } else if (value < span.last && value > span.before_last) {
            span.before_last = value;
        }
    }
    return span;
}

std::string probed_video_text() {
    Ref shown = check(PyObject_Repr(probe_facts().video.get()));
    const char* text = PyUnicode_AsUTF8(shown.get());
    if (text == nullptr) fail();
    return text;
}

void tell_when_cut_short() {
    const Met& m = met();
    const std::string& damage = m.damage;
    const FramesSpan span = frames_span();
    if (!(span.last >= span.first)) return;
    const double covered = span.last - span.first;
    // The last frame lasts until the film ends: a slide show's last slide,
    // five seconds long, is no sign of a cut.
    const double last_frame = span.before_last > -INFINITY ? span.last - span.before_last : 0.0;
    const double missing = m.container_seconds - (covered + last_frame);
    const double container = m.container_seconds;
    const bool ends_early = std::isfinite(container) && missing > 1.0 && missing > 0.05 * container;
    if (damage.empty() && !ends_early) return;
    std::string line = "velgrin: " + probed_video_text() + " looks cut short or damaged: its frames cover " +
                       seconds_text(covered) +
                       (std::isfinite(container) ? ", its container says " + seconds_text(container)
                                                 : " (its container gives no length)");
    if (!damage.empty()) line += "; " + damage;
    tell_line(line + "; the chart shows the frames that were read\n");
}

// "velgrin: peak over 5 s: 1.71 Mbit/s from 0:00:04", in the chart's unit,
// rounded as its legend rounds it.
void tell_peak() {
    if (settings().peak_seconds <= 0) return;
    Ref kept = run_peak();
    PyObject* peak = kept.get();
    if (peak == Py_None) return;  // a file of a batch shorter than the window, told so already
    const double start = as_double(item(peak, 0).get());
    const double rate = in_unit(as_double(item(peak, 1).get()));
    // A batch names the file, as its other lines do.
    std::string named;
    if (settings().batch) {
        Ref text = check(PyObject_Str(probe_facts().video.get()));
        const char* path = PyUnicode_AsUTF8(text.get());
        if (path == nullptr) fail();
        named = std::string(path) + ": ";
    }
    tell_line("velgrin: " + named + "peak over " + std::to_string(settings().peak_seconds) + " s: " +
              unit_number(rate) + " " + unit().rate + " from " + clock_text(start, true) + "\n");
}

}  // namespace

void note_what_the_probe_met(double container_seconds, std::string damage) {
    met().container_seconds = container_seconds;
    met().damage = std::move(damage);
}

std::string damage_the_tool_reported(const std::string& said) {
    // Its last line may be an indented line of what it found in the file
    // (a title, say), which is no report of the tool's own. The first such
    // line and the last are enough to say what happened.
    std::string_view rest = said;
    std::string first, last;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(" / "), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 3, rest.size()));
        if (line.empty() || line.front() == ' ' || line.front() == '\t' || !reports_damage(line)) continue;
        (first.empty() ? first : last) = line;
    }
    if (first.empty()) return "";
    return "the probe tool said: " + first + (last.empty() ? "" : " / " + last);
}

double container_seconds_in(const std::string& output_tail) {
    const std::size_t section = output_tail.rfind("[STREAM]");
    if (section == std::string::npos) return NAN;
    const std::string_view key = "\nduration=";
    const std::size_t at = output_tail.find(key, section);
    const std::size_t close = output_tail.find("[/STREAM]", section);
    if (at == std::string::npos || (close != std::string::npos && at > close)) return NAN;
    const std::size_t from = at + key.size();
    const std::size_t end = std::min(output_tail.find_first_of("\r\n", from), output_tail.size());
    double seconds = NAN;
    if (!scan::plain_decimal(std::string_view(output_tail).substr(from, end - from), seconds)) return NAN;
    return std::isfinite(seconds) && seconds > 0.0 ? seconds : NAN;
}

void tell_about_the_film() {
    tell_when_cut_short();
    tell_peak();
}

}  // namespace velgrin
