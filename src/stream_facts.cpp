// The file's facts and its every stream: the fields the scan hands over,
// the two lines of VELGRIN_FACTS=1, each packet's stream and each stream's
// totals per second with VELGRIN_STREAM=all.
#include "stream_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "aggregate.hpp"
#include "chart.hpp"
#include "console.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "run_state.hpp"
#include "settings.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

FileFacts& current() {
    static FileFacts* facts = new FileFacts();  // never freed, as the process record is not
    return *facts;
}

// A field the stream block has already given belongs, the second time, to
// the file block that follows the stream blocks (see fact::Field).
bool given(const StreamFields& stream, std::size_t which) { return !stream.field[which].empty(); }

// A number of the tool's text: "N/A", "" and anything else not a number
// is none.
std::optional<double> number(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A rate of the tool's text, "25/1" or "30000/1001"; none for 0/0.
std::optional<double> ratio(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return number(text);
    const auto over = number(text.substr(0, slash)), under = number(text.substr(slash + 1));
    if (!over || !under || !(*under > 0.0) || !(*over > 0.0)) return std::nullopt;
    return *over / *under;
}

std::optional<double> positive(std::string_view text) {
    const auto value = number(text);
    if (!value || !(*value > 0.0)) return std::nullopt;
    return value;
}

// The frame rate: the average the container gives, else the base rate.
std::optional<double> frame_rate(const StreamFields& s) {
    if (s.field[fact::codec_type] != "video") return std::nullopt;
    if (const auto average = ratio(s.field[fact::avg_frame_rate])) return average;
    return ratio(s.field[fact::r_frame_rate]);
}

// A bit rate a file declares, in bits per second. A file's author writes
// the tags: a figure past a terabit a second is no rate of a video file.
std::optional<double> declared_rate(std::string_view text) {
    const auto value = positive(text);
    if (!value || !(*value < 1e12)) return std::nullopt;
    return value;
}

// The bit rate a stream declares, in bits per second: its own field, else
// Matroska's statistics tag.
std::optional<double> declared_by_stream(const StreamFields& s) {
    for (const std::size_t which : {std::size_t{fact::bit_rate}, std::size_t{fact::bps_tag},
                                    std::size_t{fact::bps_eng_tag}})
        if (const auto rate = declared_rate(s.field[which])) return rate;
    return std::nullopt;
}

// The stream the run reads: the one the tool listed (it lists only the
// selected stream), the first without every stream.
const StreamFields* stream_read() {
    const FileFacts& facts = current();
    return facts.streams.empty() ? nullptr : &facts.streams.front();
}

// The bit rate of the figure the run measures, in bits per second: the
// stream's own, or the container's with every stream read.
std::optional<double> declared() {
    if (settings().all_streams) return declared_rate(current().bit_rate);
    const StreamFields* stream = stream_read();
    return stream ? declared_by_stream(*stream) : std::nullopt;
}

// 4512 as "4,512". Built by appending, digit by digit: the figures are
// rates below a terabit a second, well inside a double's whole numbers.
std::string grouped(double value) {
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.0f", std::fabs(value));
    const std::size_t count = std::strlen(digits);
    std::string text;
    if (value <= -0.5) text.push_back('-');
    for (std::size_t at = 0; at < count; ++at) {
        if (at > 0 && (count - at) % 3 == 0) text.push_back(',');
        text.push_back(digits[at]);
    }
    return text;
}

std::string kbit_text(double bits_per_second) { return grouped(bits_per_second / 1000.0) + " kbit/s"; }

// 25, 29.97, 23.976: three places at most, no trailing zeros.
std::string rate_figure(double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", rate);
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown;
}

char kind_letter(const std::string& type) {
    if (type == "video") return 'v';
    if (type == "audio") return 'a';
    if (type == "subtitle") return 's';
    if (type == "data") return 'd';
    if (type == "attachment") return 't';
    return '?';
}

// "v:0 h264": the stream's kind and its index among those of its kind, as
// -select_streams names it, and its codec.
std::string stream_label(std::size_t at) {
    const std::vector<StreamFields>& streams = current().streams;
    const std::string& type = streams[at].field[fact::codec_type];
    std::size_t among = 0;
    for (std::size_t before = 0; before < at; ++before)
        if (streams[before].field[fact::codec_type] == type) ++among;
    const std::string& codec = streams[at].field[fact::codec_name];
    return std::string(1, kind_letter(type)) + ":" + std::to_string(among) + " " + (codec.empty() ? "unknown" : codec);
}

// Where the stream of index `index` (the tool's index=) is in the list.
std::optional<std::size_t> place_of(std::uint32_t index) {
    const std::vector<StreamFields>& streams = current().streams;
    for (std::size_t at = 0; at < streams.size(); ++at) {
        const auto given_index = number(streams[at].field[fact::index]);
        if (given_index && *given_index == static_cast<double>(index)) return at;
    }
    return std::nullopt;
}

// The codec, its profile, the picture's size and the frame rate.
std::string described(const StreamFields& s, bool with_label, std::size_t at) {
    std::string text = with_label ? stream_label(at)
                                  : (s.field[fact::codec_name].empty() ? "unknown" : s.field[fact::codec_name]);
    const std::string& profile = s.field[fact::profile];
    if (!profile.empty() && profile != "unknown") text += " " + profile;
    const auto wide = positive(s.field[fact::width]), high = positive(s.field[fact::height]);
    const char* between = with_label ? " " : ", ";
    if (wide && high) text += between + std::to_string(std::llround(*wide)) + "x" + std::to_string(std::llround(*high));
    if (const auto rate = frame_rate(s)) text += between + rate_figure(*rate) + " fps";
    return text;
}

std::string file_name() {
    Ref name = attr(call(lookup(names().Path.get()).get(), {probe_facts().video.get()}).get(), names().name.get());
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) fail();
    return text;
}

// One line on standard error, after what standard output holds so far, so
// that the two keep their order where they go to one place.
void tell(const std::string& line) {
    Ref text = check(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace"));
    Ref out = Ref::borrow(PySys_GetObject("stdout"));
    if (out && out.get() != Py_None) call_method(out.get(), names().flush.get());
    tell_on_stderr(text.get());
}

// The mean of the charted seconds, the chart's dashed average, in KiB/s.
double measured_average() {
    Ref seconds;
    const std::vector<double> totals = doubles_of(drawn_totals_and_seconds(seconds).get());
    double sum = 0.0;
    std::size_t counted = 0;
    for (const double total : totals) {
        if (std::isnan(total)) continue;
        sum += total;
        ++counted;
    }
    return counted == 0 ? NAN : sum / static_cast<double>(counted);
}

}  // namespace

bool facts_read() { return settings().stream_facts || settings().all_streams; }

std::string probe_entries(std::string_view plain) {
    if (!facts_read()) return std::string(plain);
    // The stream block of -show_streams holds only the fields -show_entries
    // names (with the dispositions and tags).
    constexpr std::string_view duration_only = "stream=duration";
    const std::string_view fields = settings().stream_facts
                                        ? "stream=index,codec_type,codec_name,profile,width,height,r_frame_rate,"
                                          "avg_frame_rate,bit_rate,duration"
                                        : "stream=index,codec_type,codec_name,duration";
    std::string entries = plain.starts_with(duration_only)
                              ? std::string(fields) + std::string(plain.substr(duration_only.size()))
                              : std::string(plain);
    // The container's length and bit rate, which no stream block holds.
    if (settings().stream_facts) entries += ":format=duration,bit_rate";
    return entries;
}

void begin_stream_facts() { current() = FileFacts(); }


void take_stream_fact(std::size_t which, std::string_view text) {
    FileFacts& facts = current();
    std::size_t& filling = facts.filling;
    if (which >= fact::count) return;
    if (which == fact::index) {
        // The streams in the order of their indices. A file of programs (an
        // MPEG-TS) lists each stream again under its program: the block of
        // an index met before fills that stream afresh.
        const auto index = number(text);
        auto at = facts.streams.begin();
        while (at != facts.streams.end() && number(at->field[fact::index]) < index) ++at;
        if (at == facts.streams.end() || number(at->field[fact::index]) != index) at = facts.streams.emplace(at);
        *at = StreamFields();
        filling = static_cast<std::size_t>(at - facts.streams.begin());
    } else if (filling >= facts.streams.size() || given(facts.streams[filling], which)) {
        if (which == fact::duration && facts.duration.empty()) facts.duration = text;
        else if (which == fact::bit_rate && facts.bit_rate.empty()) facts.bit_rate = text;
        return;
    }
    facts.streams[filling].field[which] = text;
}

void set_stream_facts(FileFacts facts) { current() = std::move(facts); }

void store_stream_list(const std::vector<std::uint32_t>& streams) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(streams.size())));
    // One text a stream index, shared by its packets.
    std::vector<std::pair<std::uint32_t, Ref>> labels;
    for (std::size_t at = 0; at < streams.size(); ++at) {
        const std::uint32_t index = streams[at];
        auto found = std::find_if(labels.begin(), labels.end(), [index](const auto& l) { return l.first == index; });
        if (found == labels.end()) {
            const auto place = index == UINT32_MAX ? std::nullopt : place_of(index);
            const std::string label = place ? stream_label(*place)
                                            : index == UINT32_MAX ? std::string("stream ?")
                                                                  : "stream " + std::to_string(index);
            labels.emplace_back(index, check(PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()),
                                                                  "replace")));
            found = labels.end() - 1;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at), found->second.copy().release());
    }
    store(check(PyUnicode_InternFromString("stream_list")).get(), list.get());
}

void tell_stream_facts() {
    if (!settings().stream_facts) return;
    const FileFacts& facts = current();
    std::string line = file_name() + ": ";
    if (settings().all_streams) {
        line += facts.streams.size() == 1 ? "1 stream: " : std::to_string(facts.streams.size()) + " streams: ";
        for (std::size_t at = 0; at < facts.streams.size(); ++at)
            line += (at ? ", " : "") + described(facts.streams[at], true, at);
    } else if (const StreamFields* stream = stream_read()) {
        line += described(*stream, false, 0);
    } else {
        line += "the tool named no stream";
    }
    // The container's length, else the stream's.
    auto length = positive(facts.duration);
    if (!length && stream_read()) length = positive(stream_read()->field[fact::duration]);
    if (length) line += (settings().all_streams ? "; " : ", ") + clock_text(*length, true, 2);
    if (const auto rate = declared()) {
        line += ", declares " + kbit_text(*rate);
    } else if (const auto whole = declared_rate(facts.bit_rate); whole && !settings().all_streams) {
        line += ", the file declares " + kbit_text(*whole) + " for all its streams";
    }
    tell(line + "\n");
}

void compare_with_declared() {
    if (!settings().stream_facts) return;
    const double measured = measured_average() * 8192.0;  // KiB/s in bits per second
    // A clip too short to chart has no average: the chart stage says so.
    if (std::isnan(measured)) return;
    std::string line = file_name() + ": measured " + kbit_text(measured) + " on average";
    if (const auto rate = declared()) {
        char percent[32];
        std::snprintf(percent, sizeof percent, "%+.1f%%", 100.0 * (measured - *rate) / *rate);
        line += ", declared " + kbit_text(*rate) + ": " + percent;
    } else if (settings().all_streams) {
        line += "; the file declares no bit rate";
    } else {
        line += "; the stream declares no bit rate";
        if (const auto whole = declared_rate(current().bit_rate))
            line += " (the file declares " + kbit_text(*whole) + " for all its streams)";
    }
    tell(line + "\n");
}

void sum_streams_per_second() {
    if (!settings().all_streams) return;
    InternedNames& k = names();
    Ref labels = lookup(check(PyUnicode_InternFromString("stream_list")).get());
    Ref sizes = lookup(k.size_list.get());
    Ref bounds = lookup(k.seconds_list.get());
    const Py_ssize_t seconds = length(lookup(k.summed_list.get()).get());
    const Py_ssize_t count = PyList_GET_SIZE(sizes.get());
    const Py_ssize_t labelled = PyList_GET_SIZE(labels.get());

    // The streams in the file's order, then any the tool did not list.
    Ref order = check(PyList_New(0));
    for (std::size_t at = 0; at < current().streams.size(); ++at) {
        const std::string label = stream_label(at);
        append(order.get(), check(PyUnicode_DecodeUTF8(label.data(), static_cast<Py_ssize_t>(label.size()),
                                                       "replace")).get());
    }
    Ref numbers = check(PyDict_New());
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(order.get()); ++at)
        check(PyDict_SetItem(numbers.get(), PyList_GET_ITEM(order.get(), at), new_int(at).get()));
    std::vector<std::size_t> stream_of(static_cast<std::size_t>(count));
    for (Py_ssize_t at = 0; at < count && at < labelled; ++at) {
        PyObject* label = PyList_GET_ITEM(labels.get(), at);
        const auto [number, added] = number_of(numbers.get(), label);
        if (added) append(order.get(), label);
        stream_of[static_cast<std::size_t>(at)] = number;
    }
    const std::vector<double> kib = doubles_of(sizes.get());
    const std::size_t streams = static_cast<std::size_t>(PyList_GET_SIZE(order.get()));
    std::vector<bool> met(streams, false);
    for (Py_ssize_t at = 0; at < count && at < labelled; ++at) met[stream_of[static_cast<std::size_t>(at)]] = true;
    const std::vector<std::vector<double>> totals =
        sums_by_kind(bounds.get(), kib, stream_of, streams, seconds, std::min(count, labelled));
    // A stream with no packet (a listed but empty track) is left out.
    Ref stream_totals = check(PyDict_New());
    for (std::size_t at = 0; at < streams; ++at) {
        if (!met[at]) continue;
        Ref list = check(PyList_New(seconds));
        for (Py_ssize_t second = 0; second < seconds; ++second)
            PyList_SET_ITEM(list.get(), second,
                            check(PyFloat_FromDouble(totals[at][static_cast<std::size_t>(second)])).release());
        check(PyDict_SetItem(stream_totals.get(), PyList_GET_ITEM(order.get(), static_cast<Py_ssize_t>(at)),
                             list.get()));
    }
    store(stacked_totals_name(), stream_totals.get());
}

bool stacked() { return settings().frame_types || settings().all_streams; }

PyObject* stacked_totals_name() {
    static PyObject* stream_totals = nullptr;
    if (!settings().all_streams) return names().typed_totals.get();
    if (stream_totals == nullptr) stream_totals = check(PyUnicode_InternFromString("stream_totals")).release();
    return stream_totals;
}

Ref fact_cells() {
    const FileFacts& facts = current();
    Ref cells = check(PyList_New(0));
    const StreamFields* picture = nullptr;  // the stream whose size and rate are given
    std::string codec;
    if (settings().all_streams) {
        for (const StreamFields& s : facts.streams) {
            codec += (codec.empty() ? "" : "+") + s.field[fact::codec_name];
            if (picture == nullptr && s.field[fact::codec_type] == "video") picture = &s;
        }
    } else if ((picture = stream_read()) != nullptr) {
        codec = picture->field[fact::codec_name];
    }
    auto add_number = [&](std::optional<double> value, bool whole) {
        if (!value) return append(cells.get(), names().empty_text.get());
        if (whole) return append(cells.get(), new_int(static_cast<Py_ssize_t>(std::llround(*value))).get());
        append(cells.get(), check(PyFloat_FromDouble(*value)).get());
    };
    append(cells.get(), check(PyUnicode_DecodeUTF8(codec.data(), static_cast<Py_ssize_t>(codec.size()), "replace")).get());
    add_number(picture ? positive(picture->field[fact::width]) : std::nullopt, true);
    add_number(picture ? positive(picture->field[fact::height]) : std::nullopt, true);
    add_number(picture ? frame_rate(*picture) : std::nullopt, false);
    const auto rate = declared();
    add_number(rate ? std::optional<double>(*rate / 1000.0) : std::nullopt, false);
    return cells;
}

}  // namespace velgrin
