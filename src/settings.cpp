// The opt-in settings, read from the environment when a run starts: without
// them the run is the plain one.
//   VELGRIN_PROBE  frames (the default) or packets: which records the probe
//                  tool is asked for; native: the packets read in-process
//                  with FFmpeg's libavformat, in a build that has it;
//                  quick: native where it can, else packets.
//   VELGRIN_SAVE   1: the chart and its totals are also saved as files.
//   VELGRIN_ALL    1: every dropped file is charted, side by side.
//   VELGRIN_THREADS auto or a count: the frame probe decodes on that many
//                  threads (-threads 0 or N).
//   VELGRIN_TYPES  1: each second's bytes are split by frame type (I, P, B,
//                  ...), or by key and other packets.
//   VELGRIN_STREAM a stream specifier (v:0, a:0, v:1, ...): the stream
//                  charted instead of the first video stream.
//   VELGRIN_VIEW   seconds (the default), gop or frames: what the chart draws.
//   VELGRIN_UNIT   KiB (the default), kbit or Mbit: the chart's and the saved
//                  files' unit; the console and the namespace stay in KiB.
//   VELGRIN_RANGE  START-END, in seconds or m:ss or h:mm:ss, either end left
//                  out for the film's: the stretch the chart shows.
//   VELGRIN_PEAK   N, 1 to 3600: the highest average over N seconds in a row.
//   VELGRIN_CLOCK  1: a chart longer than ten minutes is labelled in clock
//                  times (m:ss, h:mm:ss) and opens in a larger window, its
//                  outline finer over a lighter fill, its legend beside it.
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "namespace.hpp"
#include "native_read.hpp"
#include "phases.hpp"

namespace velgrin {

namespace {

// The setting's text, or empty when it is unset (or set to nothing). Read
// through the interpreter's os.environ, which sees what a launcher set.
std::string setting(const char* name) {
    Ref os = check(PyImport_ImportModule("os"));
    Ref environment = attr(os.get(), check(PyUnicode_InternFromString("environ")).get());
    Ref value = check(PyObject_CallMethod(environment.get(), "get", "s", name));
    if (value.get() == Py_None) return "";
    // Bytes that are not UTF-8 reach os.environ as lone surrogates: shown
    // escaped, they make an unknown value like any other.
    Ref utf8 = check(PyUnicode_AsEncodedString(value.get(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
}

[[noreturn]] void refuse(const char* name, const std::string& value, const char* known) {
    raise_text(PyExc_ValueError,
               std::string(name) + " is set to '" + value + "', which velgrin does not know: " + known);
}

// v, a, s, d or t, a colon, and an index of up to four digits.
bool is_stream_specifier(const std::string& text) {
    if (text.size() < 3 || text.size() > 6 || text.find_first_of("vasdt") != 0 || text[1] != ':') return false;
    return text.find_first_not_of("0123456789", 2) == std::string::npos;
}

// A switch: 1 is on; 0, nothing or unset is off; `known` names the two.
bool switch_setting(const char* name, const char* known) {
    const std::string value = setting(name);
    if (value != "" && value != "0" && value != "1") refuse(name, value, known);
    return value == "1";
}

// A time of VELGRIN_RANGE: seconds (12, 12.5), m:ss or h:mm:ss; none when
// the text is none of these.
std::optional<double> clock_time(const std::string& text) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == ':') parts.emplace_back();
        else parts.back() += c;
    }
    if (parts.size() > 3) return std::nullopt;
    double seconds = 0.0;
    for (std::size_t at = 0; at < parts.size(); ++at) {
        const std::string& part = parts[at];
        const bool last = at + 1 == parts.size();
        const std::size_t point = part.find('.');
        if (part.empty() || part.find_first_not_of(last ? "0123456789." : "0123456789") != std::string::npos ||
            (point != std::string::npos && (part.find('.', point + 1) != std::string::npos || point == 0 ||
                                            point + 1 == part.size())))
            return std::nullopt;
        // After the first, minutes and seconds are two digits below 60.
        const std::string whole = part.substr(0, point);
        if (at > 0 && (whole.size() != 2 || std::stoi(whole) >= 60)) return std::nullopt;
        if (whole.size() > 9) return std::nullopt;
        // Read as the C locale reads it whatever LC_NUMERIC the process
        // has: from_chars never takes a decimal comma for the point.
        double value = 0.0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value,
                                                  std::chars_format::fixed);
        if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        seconds = seconds * 60.0 + value;
    }
    return seconds;
}

void read_range(Process& p) {
    const std::string range = setting("VELGRIN_RANGE");
    if (range.empty()) return;
    const char* known =
        "set it to START-END, each a time in seconds (90, 90.5), m:ss (1:30) or h:mm:ss (1:01:30), "
        "START before END, and either left out for the start or the end of the film (10:00-, -90); or "
        "leave it unset for the whole film";
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || range.find('-', dash + 1) != std::string::npos || range == "-")
        refuse("VELGRIN_RANGE", range, known);
    const std::string start = range.substr(0, dash), end = range.substr(dash + 1);
    const std::optional<double> from = start.empty() ? std::optional<double>(NAN) : clock_time(start);
    const std::optional<double> to = end.empty() ? std::optional<double>(NAN) : clock_time(end);
    if (!from || !to || (!start.empty() && !end.empty() && !(*from < *to))) refuse("VELGRIN_RANGE", range, known);
    p.has_range = true;
    p.range_text = range;
    p.range_from = *from;
    p.range_to = *to;
}

}  // namespace

void read_settings() {
    Process& p = process();
    const std::string probe = setting("VELGRIN_PROBE");
    if (probe != "" && probe != "frames" && probe != "packets" && probe != "native" && probe != "quick")
        refuse("VELGRIN_PROBE", probe, "set it to frames (the default), packets, native or quick, or leave it unset");
    if (probe == "native" && !native::available()) raise_text(PyExc_ValueError, platform::missing_native_reader_advice());
    // quick: the native reader where this build has it and FFmpeg's
    // libraries load (loaded now, before any thread runs), else the packet
    // probe; line 1 shows which read.
    const bool quick = probe == "quick";
    p.probe_native = probe == "native" || (quick && native::available() && native::libraries_load());
    p.probe_packets = probe == "packets" || probe == "native" || quick;
    p.save_results =
        switch_setting("VELGRIN_SAVE", "set it to 1 to save the chart and its totals, or 0 or nothing not to");
    const std::string threads = setting("VELGRIN_THREADS");
    const bool count = !threads.empty() && threads.size() <= 4 &&
                       threads.find_first_not_of("0123456789") == std::string::npos && threads != "0" &&
                       threads.front() != '0';
    if (threads != "" && threads != "auto" && !count)
        refuse("VELGRIN_THREADS", threads,
               "set it to auto (as many as the machine has) or a number of threads from 1 to 9999, or leave it "
               "unset");
    p.probe_threads = threads == "auto" ? "0" : threads;
    p.batch = switch_setting("VELGRIN_ALL",
                             "set it to 1 to chart every dropped file, or 0 or nothing to chart the first");
    p.frame_types = switch_setting("VELGRIN_TYPES", "set it to 1 to split each second by frame type, or 0 or "
                                                    "nothing for the plain totals");
    const std::string stream = setting("VELGRIN_STREAM");
    if (stream != "" && !is_stream_specifier(stream))
        refuse("VELGRIN_STREAM", stream,
               "set it to a stream as the probe tool's -select_streams names one, a letter for the kind "
               "(v video, a audio, s subtitles, d data, t attachments), a colon and the stream's index "
               "among those of its kind, such as a:0 or v:1; or leave it unset for v:0");
    p.stream = stream;

    const std::string view = setting("VELGRIN_VIEW");
    if (view != "" && view != "seconds" && view != "gop" && view != "frames")
        refuse("VELGRIN_VIEW", view,
               "set it to seconds (the totals per second, the default), gop (the rate of each group of "
               "pictures) or frames (each frame's size), or leave it unset");
    if (view == "frames" && p.batch)
        raise_text(PyExc_ValueError,
                   "VELGRIN_VIEW=frames charts the frames of one file, and VELGRIN_ALL=1 asks for a batch: "
                   "set VELGRIN_VIEW to seconds or gop for a batch, or drop one file without VELGRIN_ALL");
    p.view = view.empty() ? "seconds" : view;
    p.view_set = !view.empty();
    const std::string unit = setting("VELGRIN_UNIT");
    if (unit != "" && unit != "KiB" && unit != "kbit" && unit != "Mbit")
        refuse("VELGRIN_UNIT", unit,
               "set it to KiB (kibibytes per second, the default), kbit (kilobits per second) or Mbit "
               "(megabits per second), or leave it unset");
    p.unit = unit.empty() ? "KiB" : unit;
    read_range(p);
    const std::string peak = setting("VELGRIN_PEAK");
    const bool whole = !peak.empty() && peak.size() <= 4 && peak.find_first_not_of("0123456789") == std::string::npos &&
                       peak.front() != '0' && std::stol(peak) <= 3600;
    if (peak != "" && !whole)
        refuse("VELGRIN_PEAK", peak,
               "set it to a number of whole seconds from 1 to 3600, the window of the highest average, or "
               "leave it unset");
    p.peak_seconds = whole ? std::stol(peak) : 0;
    p.clock = switch_setting("VELGRIN_CLOCK", "set it to 1 to label a chart longer than ten minutes in minutes "
                                              "and seconds, in a larger window, or 0 or nothing not to");
}

}  // namespace velgrin
