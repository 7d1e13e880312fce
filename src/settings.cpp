// The opt-in settings, each defined once in the table below: its name, the
// words and forms it takes and what each sets, its line in --help, and the
// advice of its refusal. The settings are read from the environment when a
// run starts; without them the run is the plain one. The README's table and
// docs/settings.md list the same names and values as --help (tests read
// them against each other). A new value of a setting is one entry here.
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

#include "namespace.hpp"
#include "native_read.hpp"
#include "phases.hpp"
#include "settings.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// A word a setting takes, and what it sets.
struct Word {
    const char* text;
    std::function<void(Settings&)> set;
    bool listed = true;  // in --help and the docs; a switch's 0, which leaves it off, is not
};

// A free form a setting takes (a count, a time, a path): its name in --help
// and the docs, and its reader, which sets what the text says or returns
// false for a text not of the form.
struct Form {
    const char* shown = nullptr;
    bool (*read)(const std::string& text, Settings&) = nullptr;
};

struct Setting {
    const char* name;
    std::vector<Word> words = {};
    Form form = {};
    const char* help;   // its --help text; a '\n' starts a line of its own
    std::string known;  // the refusal's advice: the values it takes
    // Read when the run starts; otherwise where the setting is used.
    bool read_at_start = true;
};

constexpr const char* probe_tool_name = "VELGRIN_FFPROBE";
constexpr const char* drawers_name = "VELGRIN_DRAWERS";

// The text of a setting, or empty when it is unset (or set to nothing).
std::string setting_text(const char* name) {
    Ref value = environment_value(name);
    if (value.get() == Py_None) return "";
    // Bytes that are not UTF-8 reach os.environ as lone surrogates: shown
    // escaped, they make an unknown value like any other.
    Ref utf8 = check(PyUnicode_AsEncodedString(value.get(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
}

[[noreturn]] void refuse(const char* name, const std::string& value, const std::string& known) {
    raise_text(PyExc_ValueError,
               std::string(name) + " is set to '" + value + "', which velgrin does not know: " + known);
}

// A switch: 1 sets it; 0 leaves it off as unset does.
std::vector<Word> switch_words(void (*set)(Settings&)) {
    return {{"1", set}, {"0", [](Settings&) {}, false}};
}

// "a, b or c".
std::string one_of(const std::vector<std::string>& texts) {
    std::string joined;
    for (std::size_t at = 0; at < texts.size(); ++at)
        joined.append(at == 0 ? "" : at + 1 == texts.size() ? " or " : ", ").append(texts[at]);
    return joined;
}

// v, a, s, d or t, a colon, and an index of up to four digits.
bool is_stream_specifier(const std::string& text) {
    if (text.size() < 3 || text.size() > 6 || text.find_first_of("vasdt") != 0 || text[1] != ':') return false;
    return text.find_first_not_of("0123456789", 2) == std::string::npos;
}


// A count of digits without a leading zero, of at most `digits` digits.
bool is_count(const std::string& text, std::size_t digits) {
    return !text.empty() && text.size() <= digits && text.find_first_not_of("0123456789") == std::string::npos &&
           text.front() != '0';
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

// START-END, either end left out for the film's own, START before END.
bool read_range(const std::string& range, Settings& s) {
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || range.find('-', dash + 1) != std::string::npos || range == "-") return false;
    const std::string start = range.substr(0, dash), end = range.substr(dash + 1);
    const std::optional<double> from = start.empty() ? std::optional<double>(NAN) : clock_time(start);
    const std::optional<double> to = end.empty() ? std::optional<double>(NAN) : clock_time(end);
    if (!from || !to || (!start.empty() && !end.empty() && !(*from < *to))) return false;
    s.has_range = true;
    s.range_text = range;
    s.range_from = *from;
    s.range_to = *to;
    return true;
}

void use_native_reader(Settings& s) {
    if (!native::available()) raise_text(PyExc_ValueError, platform::missing_native_reader_advice());
    s.probe = ProbeKind::native;
}

// The native reader where this build has it and FFmpeg's libraries load
// (loaded now, before any thread runs), else the packet probe; line 1
// shows which read.
void use_quick_probe(Settings& s) {
    s.probe = native::available() && native::libraries_load() ? ProbeKind::native : ProbeKind::packets;
}

// VELGRIN_VIEW's words: one a view of the table of views.
std::vector<Word> view_words() {
    std::vector<Word> words;
    for (const ViewKind& kind : view_kinds()) {
        words.push_back({kind.name, [&kind](Settings& s) {
                             if (!kind.in_batch && s.batch) {
                                 std::vector<std::string> in_batch;
                                 for (const ViewKind& other : view_kinds())
                                     if (other.in_batch) in_batch.emplace_back(other.name);
                                 raise_text(PyExc_ValueError,
                                            std::string("VELGRIN_VIEW=") + kind.name + " charts the " + kind.name +
                                                " of one file, and VELGRIN_ALL=1 asks for a batch: set VELGRIN_VIEW "
                                                "to " + one_of(in_batch) +
                                                " for a batch, or drop one file without VELGRIN_ALL");
                             }
                             s.view = kind.id;
                             s.view_set = true;
                         }});
    }
    return words;
}

std::string views_known() {
    std::vector<std::string> each;
    for (const ViewKind& kind : view_kinds()) each.push_back(std::string(kind.name) + " (" + kind.about + ")");
    return "set it to " + one_of(each) + ", or leave it unset";
}

// VELGRIN_UNIT's words: one a unit of the table of units.
std::vector<Word> unit_words() {
    std::vector<Word> words;
    for (const Unit& one : units()) words.push_back({one.name, [&one](Settings& s) { s.unit = one.id; }});
    return words;
}

std::string units_known() {
    std::vector<std::string> each;
    for (const Unit& one : units()) each.push_back(std::string(one.name) + " (" + one.about + ")");
    return "set it to " + one_of(each) + ", or leave it unset";
}

// In the order they are read: a setting may depend on one read before it
// (the frame view on VELGRIN_ALL), and the first unknown value is the one
// refused.
const std::vector<Setting>& settings_table() {
    static const std::vector<Setting> table{
        {.name = "VELGRIN_PROBE",
         .words = {{"frames", [](Settings& s) { s.probe = ProbeKind::frames; }},
                   {"packets", [](Settings& s) { s.probe = ProbeKind::packets; }},
                   {"native", use_native_reader},
                   {"quick", use_quick_probe}},
         .help = "frames: every frame decoded (the default); packets:\n"
                 "the container's packets, quick; native: those packets\n"
                 "read in-process by FFmpeg's libavformat, quicker;\n"
                 "quick: native where it can, else packets (the\n"
                 "quick launchers set it)",
         .known = "set it to frames (the default), packets, native or quick, or leave it unset"},
        {.name = "VELGRIN_SAVE",
         .words = switch_words([](Settings& s) { s.save_results = true; }),
         .help = "the chart and its totals also saved as files",
         .known = "set it to 1 to save the chart and its totals, or 0 or nothing not to"},
        {.name = "VELGRIN_THREADS",
         .words = {{"auto", [](Settings& s) { s.probe_threads = std::string("0"); }}},
         .form = {"N",
                  [](const std::string& text, Settings& s) {
                      if (!is_count(text, 4)) return false;
                      s.probe_threads = text;
                      return true;
                  }},
         .help = "the frame probe decodes on that many threads",
         .known = "set it to auto (as many as the machine has) or a number of threads from 1 to 9999, or leave "
                  "it unset"},
        {.name = "VELGRIN_ALL",
         .words = switch_words([](Settings& s) { s.batch = true; }),
         .help = "every video given charted, side by side, in one chart",
         .known = "set it to 1 to chart every dropped file, or 0 or nothing to chart the first"},
        {.name = "VELGRIN_TYPES",
         .words = switch_words([](Settings& s) { s.frame_types = true; }),
         .help = "each second split by frame type (I, P, B) or key packets",
         .known = "set it to 1 to split each second by frame type, or 0 or nothing for the plain totals"},
        {.name = "VELGRIN_STREAM",
         .words = {{"all",
                    [](Settings& s) {
                        s.stream = "all";
                        s.all_streams = true;
                    }}},
         .form = {"KIND:N",
                  [](const std::string& text, Settings& s) {
                      if (!is_stream_specifier(text)) return false;
                      s.stream = text;
                      return true;
                  }},
         .help = "that stream charted, such as a:0 or v:1 (unset: v:0,\nthe first video stream); all: every "
                 "stream stacked\n(packets only)",
         .known = "set it to a stream as the probe tool's -select_streams names one, a letter for the kind "
                  "(v video, a audio, s subtitles, d data, t attachments), a colon and the stream's index "
                  "among those of its kind, such as a:0 or v:1; or all for every stream stacked; or leave it "
                  "unset for v:0"},
        {.name = "VELGRIN_FACTS",
         .words = switch_words([](Settings& s) { s.stream_facts = true; }),
         .help = "the stream's codec, size, rate and declared bit rate\nsaid, and the measured rate beside it",
         .known = "set it to 1 to say the stream's facts and compare its measured bit rate with the declared "
                  "one, or 0 or nothing not to"},
        {.name = "VELGRIN_VIEW",
         .words = view_words(),
         .help = "what the chart draws: the totals per second (the\n"
                 "default), a step a group of pictures, or each frame",
         .known = views_known()},
        {.name = "VELGRIN_UNIT",
         .words = unit_words(),
         .help = "the chart's and the saved files' unit (KiB, the\n"
                 "default); the console lines stay in KiB",
         .known = units_known()},
        {.name = "VELGRIN_RANGE",
         .form = {"START-END", read_range},
         .help = "the stretch charted, each end in seconds, m:ss or\n"
                 "h:mm:ss, either left out for the film's (10:00-, -90)",
         .known = "set it to START-END, each a time in seconds (90, 90.5), m:ss (1:30) or h:mm:ss (1:01:30), "
                  "START before END, and either left out for the start or the end of the film (10:00-, -90); "
                  "or leave it unset for the whole film"},
        {.name = "VELGRIN_PEAK",
         .form = {"N",
                  [](const std::string& text, Settings& s) {
                      if (!is_count(text, 4) || std::stol(text) > 3600) return false;
                      s.peak_seconds = std::stol(text);
                      return true;
                  }},
         .help = "the highest average over any N seconds (1 to 3600)",
         .known = "set it to a number of whole seconds from 1 to 3600, the window of the highest average, or "
                  "leave it unset"},
        {.name = "VELGRIN_CLOCK",
         .words = switch_words([](Settings& s) { s.clock = true; }),
         .help = "a chart over 10 minutes in clock times, larger window",
         .known = "set it to 1 to label a chart longer than ten minutes in minutes and seconds, in a larger "
                  "window, or 0 or nothing not to"},
        {.name = drawers_name,
         .words = {{"auto", [](Settings& s) { s.drawers = -1; }}, {"0", [](Settings& s) { s.drawers = 0; }, false}},
         .form = {"N",
                  [](const std::string& text, Settings& s) {
                      if (!is_count(text, 3)) return false;
                      s.drawers = std::stol(text);
                      return true;
                  }},
         .help = "a saving batch draws and saves its files' charts in\n"
                 "N processes beside the importing thread (auto: one a\n"
                 "usable core; launch_bulk.py sets it; 0: none)",
         .known = "set it to auto (one a usable core, as many as the batch's files pay for) or a number of "
                  "processes from 1 to 999, or 0 or nothing to draw each chart in turn"},
        {.name = probe_tool_name,
         .form = {"PATH", nullptr},
         .help = "the probe tool to run",
         .known = "",
         .read_at_start = false},
    };
    return table;
}

// Every stream is read from the packets (the frame probe decodes one
// stream), and stacked by stream, so not split by type nor drawn as one
// stream's groups or frames.
void refuse_what_every_stream_cannot(const Settings& s) {
    if (!s.all_streams) return;
    if (!s.reads_packets())
        raise_text(PyExc_ValueError,
                   "VELGRIN_STREAM=all reads the packets of every stream, which the frame probe cannot (it "
                   "decodes one stream): use the packet probe, VELGRIN_PROBE=packets (or native), or drop the "
                   "file onto launch_quick.py");
    if (s.frame_types)
        raise_text(PyExc_ValueError,
                   "VELGRIN_STREAM=all stacks each second by stream, and VELGRIN_TYPES=1 by frame type: set "
                   "one of them, or chart one stream (VELGRIN_STREAM=v:0) with VELGRIN_TYPES=1");
    if (s.view != ViewId::seconds) {
        const std::string view = view_kinds()[static_cast<std::size_t>(s.view)].name;
        raise_text(PyExc_ValueError,
                   "VELGRIN_STREAM=all charts the seconds of every stream stacked, and VELGRIN_VIEW=" + view +
                   " draws one stream's " + (s.view == ViewId::gop ? "groups of pictures" : "frames") +
                   ": leave VELGRIN_VIEW unset (or seconds) with VELGRIN_STREAM=all, or chart one stream");
    }
}

void read_setting(const Setting& setting, Settings& s) {
    const std::string text = setting_text(setting.name);
    if (text.empty()) return;
    for (const Word& word : setting.words) {
        if (text == word.text) {
            word.set(s);
            return;
        }
    }
    if (setting.form.read != nullptr && setting.form.read(text, s)) return;
    refuse(setting.name, text, setting.known);
}

}  // namespace

Ref environment_value(const char* name) {
    Ref os = check(PyImport_ImportModule("os"));
    Ref environment = attr(os.get(), names().environ_name.get());
    return check(PyObject_CallMethod(environment.get(), "get", "s", name));
}

Ref settings_for_a_drawer() {
    Ref texts = check(PyDict_New());
    for (const Setting& setting : settings_table()) {
        const std::string name = setting.name;
        if (!setting.read_at_start || name == drawers_name || setting_text(setting.name).empty()) continue;
        Ref value = environment_value(setting.name);
        if (name == "VELGRIN_PROBE")
            value = check(PyUnicode_FromString(settings().probe == ProbeKind::native    ? "native"
                                               : settings().probe == ProbeKind::packets ? "packets"
                                                                                        : "frames"));
        check(PyDict_SetItemString(texts.get(), setting.name, value.get()));
    }
    return texts;
}

Ref probe_tool_setting() { return environment_value(probe_tool_name); }

void read_settings() {
    Settings& s = settings();
    s = Settings{};
    for (const Setting& setting : settings_table())
        if (setting.read_at_start) read_setting(setting, s);
    refuse_what_every_stream_cannot(s);
}

std::string settings_usage() {
    // The words and forms after the name, then the text from this column.
    constexpr std::size_t column = 26;
    std::string usage = "Settings (environment variables):\n";
    for (const Setting& setting : settings_table()) {
        std::string line = "  ";
        line.append(setting.name).append(1, '=');
        const char* between = "";
        for (const Word& word : setting.words) {
            if (!word.listed) continue;
            line.append(between).append(word.text);
            between = "|";
        }
        if (setting.form.shown != nullptr) line.append(between).append(setting.form.shown);
        if (line.size() + 2 > column) line.append(1, '\n').append(column, ' ');
        else line.append(column - line.size(), ' ');
        for (const char* c = setting.help; *c != '\0'; ++c) {
            if (*c == '\n') line.append(1, '\n').append(column, ' ');
            else line.append(1, *c);
        }
        usage.append(line).append(1, '\n');
    }
    return usage;
}

}  // namespace velgrin
