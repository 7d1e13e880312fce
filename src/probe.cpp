// The probe phase: the command formed and shown, the tool run on the video,
// its output scanned into the frame lists, and the child reaped.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_run.hpp"
#include "frame_scan.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "platform.hpp"
#include "progress_line.hpp"

namespace velgrin {

namespace {

using scan::Block;

Ref text_object(std::string_view text) {
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

Ref matches_list(const scan::Matches& m) {
    Ref list = check(PyList_New(0));
    if (m.count >= 1) append(list.get(), text_object(m.rest).get());
    if (m.count == 2) append(list.get(), names().empty_text.get());
    return list;
}


// The interpreter's side of the scan: each value becomes a float appended to
// its list (sizes in kibibytes), and a match that is not a plain decimal goes
// through the interpreter's own float conversion.
//
// Packet records come in decode order: they are kept here and put in
// presentation order at the end. A packet's time is its presentation time;
// a packet without one (AVI, MPEG program streams, raw streams) takes its
// decode time, and one without either the time of the packet before it plus
// that packet's duration, the first such packet starting at 0. The record's
// size comes last, so the time is settled when the size arrives.
//
// With frame types asked for, each frame (or packet) has a type: a frame's
// the picture type the tool gives after its time, a packet's "key" or
// "other" by the flags the tool gives after its size. A type with no record
// left to take it waits for the next record; a record that never got one is
// "?" (as the tool names an unknown picture type; an audio frame has none),
// a packet "other".
class FrameLists final : public scan::FrameSink {
public:
    FrameLists(const scan::Keys& keys, bool packets)
        : keys_(keys),
          packets_(packets),
          typed_(!keys.type.empty()),
          times_(lookup(names().time_list.get())),
          sizes_(lookup(names().size_list.get())) {}

    void add(scan::Key key, double value) override {
        const bool missing = std::exchange(missing_, false);
        if (!packets_) {
            const bool time = key == scan::Key::time;
            if (!time && value != 0.0) any_size_ = true;
            if (time && typed_) types_.push_back(std::exchange(waiting_type_, no_type));
            append_float(time ? times_.get() : sizes_.get(), time ? value : value / 1024.0);
            return;
        }
        switch (key) {
            case scan::Key::time:
                ++packet_time_lines_;
                record_.time = missing ? std::nullopt : std::optional(value);
                break;
            case scan::Key::decode_time:
                record_.decode_time = missing ? std::nullopt : std::optional(value);
                break;
            case scan::Key::duration:
                record_.duration = missing ? std::nullopt : std::optional(value);
                break;
            case scan::Key::size: {
                const double time = record_.time       ? *record_.time
                                    : record_.decode_time ? *record_.decode_time
                                                          : previous_time_ + previous_duration_;
                previous_time_ = time;
                previous_duration_ = record_.duration.value_or(0.0);
                record_ = {};
                append_float(times_.get(), time);
                append_float(sizes_.get(), value / 1024.0);
                packet_times_.push_back(time);
                if (typed_) types_.push_back(std::exchange(waiting_type_, no_type));
                break;
            }
            case scan::Key::none:
            case scan::Key::type:
                break;
        }
    }

    void add_type(std::string_view text) override {
        if (packets_) text = text.find('K') != std::string_view::npos ? "key" : "other";
        auto found = type_numbers_.find(text);
        if (found == type_numbers_.end()) {
            found = type_numbers_.emplace(std::string(text), static_cast<std::uint32_t>(type_texts_.size())).first;
            type_texts_.push_back(text_object(text));
        }
        if (!types_.empty() && types_.back() == no_type)
            types_.back() = found->second;
        else
            waiting_type_ = found->second;
    }

    double convert(scan::Key key, std::string_view match, std::string_view line) override {
        if (packets_ && key != scan::Key::size && match == "N/A") {
            missing_ = true;  // the packet has no such time; see add()
            return 0.0;
        }
        Ref unicode = text_object(match);
        PyObject* number = PyFloat_FromString(unicode.get());
        if (number == nullptr) {
            // The names show the line and the match that failed, as the loop
            // over the lines leaves them.
            PyObject *type, *error, *tb;
            PyErr_Fetch(&type, &error, &tb);
            try {
                bind_line_names(line);
                store(names().each.get(), unicode.get());
            } catch (const PyErrorPending&) {
                PyErr_Clear();
            }
            PyErr_Restore(type, error, tb);
            if (!packets_ && key == scan::Key::time && match == "N/A" &&
                PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                raise_text(PyExc_ValueError,
                           "a frame of the video has no presentation time (pts_time=N/A), as in AVI "
                           "files, MPEG program streams and raw streams; chart this file with the "
                           "packet probe: set VELGRIN_PROBE=packets, or drop the file onto "
                           "launch_quick.py");
            }
            fail();
        }
        const double value = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
        return value;
    }

    // Binds the loop names to their values after the last line, and puts
    // packet records into the frame lists in presentation order: a stable
    // sort on time, so that equal times keep the tool's order.
    void finish(const scan::FrameScanner& scanner) {
        if (scanner.last_line()) bind_line_names(*scanner.last_line());
        if (scanner.last_each()) store(names().each.get(), text_object(*scanner.last_each()).get());
        if (!packets_) {
            // AV1 frames, for one, are listed with pkt_size=0 by some builds
            // of the tool: a chart of them would be a flat zero.
            if (PyList_GET_SIZE(sizes_.get()) > 0 && !any_size_)
                raise_text(PyExc_ValueError,
                           "the probe tool gave every frame a size of 0 bytes (pkt_size=0), which it "
                           "does for some codecs, such as AV1; chart this file with the packet probe: "
                           "set VELGRIN_PROBE=packets, or drop the file onto launch_quick.py");
            store_types();
            return;
        }
        sort_packets();
        store_types();
    }

private:
    static constexpr std::uint32_t no_type = UINT32_MAX;

    void sort_packets() {
        const Py_ssize_t sizes = PyList_GET_SIZE(sizes_.get());
        if (packet_time_lines_ != static_cast<std::size_t>(sizes))
            raise_text(PyExc_ValueError, "the probe tool listed " + std::to_string(packet_time_lines_) +
                                             " packet times but " + std::to_string(sizes) +
                                             " packet sizes; chart this file with the frame probe: leave "
                                             "VELGRIN_PROBE unset, or set it to frames");
        const auto& t = packet_times_;
        // NaN times go last; the check that the records are in order uses the
        // same order as the sort.
        const auto before = [&t](std::size_t a, std::size_t b) {
            return t[a] < t[b] || (!std::isnan(t[a]) && std::isnan(t[b]));
        };
        std::vector<std::size_t> order(t.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (std::is_sorted(order.begin(), order.end(), before)) return;
        std::stable_sort(order.begin(), order.end(), before);
        if (typed_) {
            std::vector<std::uint32_t> sorted(order.size());
            for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = types_[order[i]];
            types_ = std::move(sorted);
        }
        // The floats are made as the records come, in the tool's order; the
        // lists' items are then moved into presentation order, pairs kept.
        std::vector<PyObject*> moved(order.size());
        for (PyObject* list : {times_.get(), sizes_.get()}) {
            for (std::size_t i = 0; i < order.size(); ++i)
                moved[i] = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(order[i]));
            for (std::size_t i = 0; i < order.size(); ++i)
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), moved[i]);
        }
    }

    // type_list: one text per entry of time_list, in its order.
    void store_types() {
        if (!typed_) return;
        Ref unknown = untyped_entry();
        Ref list = check(PyList_New(static_cast<Py_ssize_t>(types_.size())));
        for (std::size_t i = 0; i < types_.size(); ++i) {
            PyObject* text = types_[i] == no_type ? unknown.get() : type_texts_[types_[i]].get();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::borrow(text).release());
        }
        store(names().type_list.get(), list.get());
    }

    void bind_line_names(std::string_view line) const {
        Constants& k = names();
        const std::string_view text = scan::without_line_end(line);
        store(k.line.get(), text_object(line).get());
        store(k.time_in.get(), matches_list(scan::find_matches(text, keys_.time, keys_.anchored)).get());
        store(k.size_in.get(), matches_list(scan::find_matches(text, keys_.size, keys_.anchored)).get());
    }

    static void append_float(PyObject* list, double value) {
        Ref number = check(PyFloat_FromDouble(value));
        append(list, number.get());
    }

    // The times of the packet being read, each unset when the tool gave N/A.
    struct PacketRecord {
        std::optional<double> time, decode_time, duration;
    };

    const scan::Keys keys_;
    const bool packets_, typed_;
    Ref times_, sizes_;
    bool missing_ = false;    // the last match converted was N/A
    bool any_size_ = false;   // a frame's size was not 0
    PacketRecord record_;
    double previous_time_ = 0.0, previous_duration_ = 0.0;
    std::size_t packet_time_lines_ = 0;
    std::vector<double> packet_times_;  // kept for the sort
    // Each entry's type, as a number into the texts of the types seen.
    std::vector<std::uint32_t> types_;
    std::uint32_t waiting_type_ = no_type;
    std::map<std::string, std::uint32_t, std::less<>> type_numbers_;
    std::vector<Ref> type_texts_;
};

// Raises the interpreter's own UnicodeDecodeError for bytes the decoder
// found not to be UTF-8.
[[noreturn]] void raise_not_utf8(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (text != nullptr) {
        Py_DECREF(text);
        PyErr_SetString(PyExc_SystemError, "the probe's output was judged not UTF-8, yet it decodes");
    }
    fail();
}

// An environment setting, or None.
Ref setting_text(const char* name) {
    Ref environment = attr(lookup(names().os.get()).get(), names().environ_name.get());
    return check(PyObject_CallMethod(environment.get(), "get", "s", name));
}

// A path text in the file system's encoding ("" for None).
std::string file_system_text(PyObject* text) {
    if (text == Py_None) return "";
    Ref bytes = call(attr(lookup(names().os.get()).get(), names().fsencode.get()).get(), {text});
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// PATH, read through the interpreter like the settings (what a launcher set
// is seen); nothing when it is unset.
std::optional<std::string> path_setting() {
    Ref value = setting_text("PATH");
    if (value.get() == Py_None) return std::nullopt;
    return file_system_text(value.get());
}

// The launching script's folder, made absolute.
std::string launcher_folder() {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    Ref launcher = item(attr(lookup(names().sys.get()).get(), names().argv.get()).get(), 0);
    Ref absolute = call_method(os_path.get(), names().abspath.get(), {launcher.get()});
    return file_system_text(call_method(os_path.get(), names().dirname.get(), {absolute.get()}).get());
}

// Prints line 1. A path with letters the console cannot show (a console on
// a code page without them, output sent to a file) is printed with those
// letters escaped, as backslashreplace writes them; the values keep the path.
void print_shown(PyObject* text) {
    try {
        print_one(text);
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw;
        PyErr_Clear();
        Ref out = Ref::borrow(PySys_GetObject("stdout"));
        if (!out || out.get() == Py_None) throw;
        Ref encoding = attr(out.get(), names().encoding.get());
        Ref bytes = check(PyObject_CallMethod(text, "encode", "Os", encoding.get(), "backslashreplace"));
        Ref escaped = check(PyObject_CallMethod(bytes.get(), "decode", "O", encoding.get()));
        print_one(escaped.get());
    }
}

// The probe command for a video: the tool as found, the words it is run
// with, and the text line 1 shows.
struct ProbeCommand {
    platform::ToolSearch search;
    Ref tool, words, shown;
};

ProbeCommand probe_command(PyObject* video) {
    Constants& k = names();
    const Process& p = process();
    const std::optional<std::string> path = path_setting();
    ProbeCommand command{platform::find_probe_tool(file_system_text(setting_text("VELGRIN_FFPROBE").get()),
                                                   launcher_folder(), path ? path->c_str() : nullptr),
                         {}, {}, {}};
    command.tool = check(PyUnicode_DecodeFSDefault(command.search.tool.c_str()));
    command.words = check(PyList_New(0));
    Ref shown = check(PyList_New(0));
    auto add = [&](PyObject* word, PyObject* as_shown) {
        append(command.words.get(), word);
        append(shown.get(), as_shown);
    };
    Ref stream = p.stream.empty() ? k.first_video_stream.copy() : check(PyUnicode_FromString(p.stream.c_str()));
    for (PyObject* word : {command.tool.get(), k.select_streams_flag.get(), stream.get(), k.show_streams_flag.get()})
        add(word, word);
    // Threads decode frames; the packet probe decodes none.
    if (!p.probe_packets && !p.probe_threads.empty()) {
        Ref count = check(PyUnicode_FromString(p.probe_threads.c_str()));
        add(k.threads_flag.get(), k.threads_flag.get());
        add(count.get(), count.get());
    }
    add(k.input_flag.get(), k.input_flag.get());
    add(video, check(PyUnicode_FromFormat("\"%U\"", video)).get());
    PyObject* entries = p.probe_packets ? (p.frame_types ? k.typed_packet_entries : k.packet_entries).get()
                                        : (p.frame_types ? k.typed_probe_entries : k.probe_entries).get();
    add(k.show_entries_flag.get(), k.show_entries_flag.get());
    add(entries, entries);
    command.shown = check(PyUnicode_Join(k.space_text.get(), shown.get()));
    return command;
}

const scan::Keys& probe_keys() {
    const Process& p = process();
    if (p.probe_packets) return p.frame_types ? scan::typed_packet_keys : scan::packet_keys;
    return p.frame_types ? scan::typed_frame_keys : scan::frame_keys;
}

}  // namespace

Ref untyped_entry() { return check(PyUnicode_FromString(process().probe_packets ? "other" : "?")); }

std::unique_ptr<ChildRun> start_probe_on(PyObject* video) {
    try {
        const ProbeCommand command = probe_command(video);
        if (!command.search.missing.empty()) return nullptr;  // the probe phase says so, where it always has
        return ChildRun::start(command.words.get(), probe_keys(), nullptr);
    } catch (const PyErrorPending&) {
        // Whatever stops an early start (a path that cannot be read, a
        // thread that cannot start) is met again, and raised, where the
        // run has always met it; only a Ctrl-C goes on at once.
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        PyErr_Clear();
        return nullptr;
    }
}

std::vector<std::unique_ptr<ChildRun>> start_probes_early() {
    std::vector<std::unique_ptr<ChildRun>> started;
    Ref paths;
    try {
        paths = video_paths_unbound();
    } catch (const PyErrorPending&) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        PyErr_Clear();
    }
    if (!paths) return started;
    // A batch starts as many tools as it runs side by side.
    const Py_ssize_t count = std::min(PyList_GET_SIZE(paths.get()), process().batch ? tools_side_by_side() : 1);
    for (Py_ssize_t at = 0; at < count; ++at) started.push_back(start_probe_on(PyList_GET_ITEM(paths.get(), at)));
    return started;
}

Py_ssize_t tools_side_by_side() {
    Ref cores = check(PyObject_CallMethod(lookup(names().os.get()).get(), "cpu_count", nullptr));
    if (cores.get() == Py_None) return 1;
    const Py_ssize_t count = PyLong_AsSsize_t(cores.get());
    if (count == -1 && PyErr_Occurred()) fail();
    return std::max<Py_ssize_t>(1, count);
}

void run_probe(std::unique_ptr<ChildRun> early, PyObject* given) {
    Constants& k = names();
    Ref video = Ref::borrow(given);
    if (!video) {
        Ref listed = lookup(k.listed.get());
        if (length(listed.get()) == 0)
            raise_text(PyExc_IndexError,
                       "no video path was found on the command line: name a file ending in .mp4, "
                       ".mkv or .mov");
        video = item(listed.get(), 0);
    }
    process().probed_video = video.copy();

    const bool packets = process().probe_packets;
    const scan::Keys& keys = probe_keys();
    const ProbeCommand command = probe_command(video.get());
    store(k.ffprobe_args.get(), command.shown.get());
    print_shown(lookup(k.ffprobe_args.get()).get());

    if (!command.search.missing.empty()) {
        Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                command.search.missing.c_str(), command.tool.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        fail();
    }
    // The tool started while numpy and Matplotlib loaded is taken over when
    // it runs this very command; otherwise it is ended and the command run.
    std::unique_ptr<ChildRun> run;
    if (early && check(PyObject_RichCompareBool(attr(early->child(), k.args.get()).get(), command.words.get(),
                                                Py_EQ)) == 1) {
        run = std::move(early);
        store(k.ffprobe.get(), run->child());
    } else {
        early.reset();
        run = ChildRun::start(command.words.get(), keys, k.ffprobe.get());
    }

    FrameLists lists(keys, packets);
    scan::FrameScanner scanner(lists, keys);
    ProgressLine progress(packets ? "packet" : "frame", command.tool.get(), video.get(), !packets);
    scan::TextDecoder decoder;
    Block chunk;
    while (run->next(chunk)) {
        if (decoder.passes_through(chunk)) {
            scanner.feed(chunk.bytes, &chunk);
        } else {
            const auto text = decoder.decode(chunk.bytes, false);
            if (!text) raise_not_utf8(chunk.bytes);
            scanner.feed(*text);
        }
        progress.update(scanner.frames(), scanner.last_time());
    }
    progress.erase_at_end();
    chunk.bytes.clear();
    const auto text = decoder.decode(chunk.bytes, true);
    if (!text) raise_not_utf8(chunk.bytes);
    scanner.feed(*text);
    scanner.finish();
    lists.finish(scanner);
    process().probe_tool_ended = run->finish();
    process().probe_stderr_last_line = run->stderr_last_line();
}

}  // namespace velgrin
