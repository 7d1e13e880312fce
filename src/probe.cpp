// The probe phase: the command formed and shown, the tool run on the video,
// its output scanned into the frame lists, and the child reaped.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_run.hpp"
#include "frame_lists.hpp"
#include "frame_scan.hpp"
#include "namespace.hpp"
#include "native_read.hpp"
#include "phases.hpp"
#include "platform.hpp"
#include "progress_line.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "way_out.hpp"
#include "words.hpp"

namespace velgrin {

namespace {

using scan::Block;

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

// A path text in the file system's encoding ("" for None).
std::string file_system_text(PyObject* text) {
    if (text == Py_None) return "";
    Ref bytes = call(attr(lookup(names().os.get()).get(), names().fsencode.get()).get(), {text});
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// PATH, read through the interpreter like the settings (what a launcher set
// is seen); nothing when it is unset.
std::optional<std::string> path_setting() {
    Ref value = environment_value("PATH");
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
    ProbeCommand command{platform::find_probe_tool(file_system_text(probe_tool_setting().get()),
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
    add(command.tool.get(), command.tool.get());
    // Every stream: no selection at all.
    if (!p.all_streams) {
        add(k.select_streams_flag.get(), k.select_streams_flag.get());
        add(stream.get(), stream.get());
    }
    add(k.show_streams_flag.get(), k.show_streams_flag.get());
    // Threads decode frames; the packet probe decodes none.
    if (!p.reads_packets() && !p.probe_threads.empty()) {
        Ref count = check(PyUnicode_FromString(p.probe_threads.c_str()));
        add(k.threads_flag.get(), k.threads_flag.get());
        add(count.get(), count.get());
    }
    add(k.input_flag.get(), k.input_flag.get());
    Ref input = path_for_the_tool(video);
    add(input.get(), check(PyUnicode_FromFormat("\"%U\"", input.get())).get());
    // A packet run always asks for the flags: packets marked to be
    // discarded are left out (see FrameLists).
    Ref entries = p.all_streams     ? check(PyUnicode_FromString(every_stream_packet_entries))
                  : p.reads_packets() ? k.packet_entries.copy()
                                    : (p.types_read() ? k.typed_probe_entries : k.probe_entries).copy();
    if (facts_read()) {
        const char* plain = PyUnicode_AsUTF8(entries.get());
        if (plain == nullptr) fail();
        const std::string with_facts = probe_entries(plain);
        entries = check(PyUnicode_FromStringAndSize(with_facts.data(), static_cast<Py_ssize_t>(with_facts.size())));
    }
    add(k.show_entries_flag.get(), k.show_entries_flag.get());
    add(entries.get(), entries.get());
    command.shown = check(PyUnicode_Join(k.space_text.get(), shown.get()));
    return command;
}

const scan::Keys& probe_keys() {
    const Process& p = process();
    if (p.all_streams) return every_stream_packet_keys;
    const bool facts = facts_read();
    if (p.reads_packets()) return facts ? packet_keys_with_facts : scan::typed_packet_keys;  // the flags always
    if (p.types_read()) return facts ? typed_frame_keys_with_facts : scan::typed_frame_keys;
    return facts ? frame_keys_with_facts : scan::frame_keys;
}

// A plain run charts the first of the dropped files; when others were
// dropped too (paths that exist), one line on standard error says how to
// chart them all.
void tell_about_the_others(PyObject* listed) {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    Py_ssize_t more = 0;
    const Py_ssize_t count = length(listed);
    for (Py_ssize_t at = 1; at < count; ++at)
        if (truth(call_method(os_path.get(), names().exists.get(), {item(listed, at).get()}).get())) ++more;
    if (more == 0) return;
    Ref line = check(PyUnicode_FromFormat("velgrin: %zd more file%s dropped and not charted: set VELGRIN_ALL=1, "
                                          "or drop the files onto launch_bulk.py, to chart them all\n",
                                          more, more == 1 ? " was" : "s were"));
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!err || err.get() == Py_None) return;
    call_method(err.get(), names().write.get(), {line.get()});
    call_method(err.get(), names().flush.get());
}

// --- the native reader: the packets read in-process ----------------------

// The stream read: the one asked for, else the first video stream.
std::string native_stream() { return process().stream.empty() ? "v:0" : process().stream; }

// The reads started before their probe phase, each under its file's path:
// the early start's and those a batch starts ahead. A run that fails leaves
// its reads here; they are stopped when the next run starts, or at exit.
std::vector<std::pair<std::string, std::unique_ptr<native::NativeRead>>>& native_reads_ahead() {
    static std::vector<std::pair<std::string, std::unique_ptr<native::NativeRead>>> reads;
    return reads;
}

std::unique_ptr<native::NativeRead> start_native_read(const std::string& path) {
    try {
        return native::NativeRead::start(path, native_stream());
    } catch (const std::system_error& error) {
        raise_text(PyExc_RuntimeError, std::string("the native reader's thread could not start: ") + error.what());
    }
}

// Hands a packet to the frame lists as the scan hands over the tool's
// record of it: its time (the reader has taken the fall-backs that the
// lists take for a time the tool says is N/A), its size, and its flags when
// the keys ask for them.
void add_packet(FrameLists& lists, const scan::Keys& keys, const native::Packet& packet) {
    lists.add(scan::Key::time, packet.time);
    lists.add(scan::Key::size, static_cast<double>(packet.size));
    if (!keys.type.empty()) lists.add_type(std::string_view(packet.flags, sizeof packet.flags));
}

// `given`: the video was given by a batch.
void run_native_probe(PyObject* video, bool given) {
    Constants& k = names();
    const std::string path = file_system_text(video);
    Ref shown = check(PyUnicode_FromFormat("%s read the packets of stream %s of \"%U\"",
                                           native::library_text().c_str(), native_stream().c_str(), video));
    store(k.ffprobe_args.get(), shown.get());
    print_shown(lookup(k.ffprobe_args.get()).get());
    if (!given) tell_about_the_others(lookup(k.listed.get()).get());
    // The tool, where there is one, is asked what the file holds instead
    // when nothing could be charted, as after a packet run.
    const ProbeCommand command = probe_command(video);
    process().probe_tool = command.search.missing.empty() ? command.tool.copy() : Ref();
    // No tool runs, and no line of its output is read.
    for (PyObject* name : {k.ffprobe.get(), k.line.get(), k.time_in.get(), k.size_in.get(), k.each.get()})
        store(name, Py_None);

    auto& ahead = native_reads_ahead();
    std::unique_ptr<native::NativeRead> read;
    const auto found = std::find_if(ahead.begin(), ahead.end(), [&](const auto& entry) { return entry.first == path; });
    if (found != ahead.end()) {
        read = std::move(found->second);
        ahead.erase(found);
    } else {
        read = start_native_read(path);
    }

    const scan::Keys& keys = probe_keys();
    FrameLists lists(keys, true, process().frame_types);
    const scan::FrameScanner unfed(lists, keys);
    ProgressLine progress("packet");
    native::PacketChunk packets;
    for (;;) {
        bool got;
        // The interpreter's lock is given up while the reader reads, and
        // taken back every 40 ms to run the signal handlers and show how far
        // the read has come.
        Py_BEGIN_ALLOW_THREADS
        got = read->next(packets, std::chrono::milliseconds(40));
        Py_END_ALLOW_THREADS
        if (!got) {
            if (PyErr_CheckSignals() < 0) fail();
            const native::ReadProgress read_so_far = read->progress();
            progress.update(read_so_far.packets, read_so_far.reached);
            continue;
        }
        if (packets.empty()) break;
        for (const native::Packet& packet : packets) add_packet(lists, keys, packet);
    }
    progress.erase_at_end();
    const native::ReadError error = read->error();
    read.reset();
    if (error.kind == native::ReadError::Kind::memory) {
        PyErr_NoMemory();
        fail();
    }
    if (error.kind == native::ReadError::Kind::other)
        raise_text(PyExc_RuntimeError, "the native reader failed: " + error.text);
    Ref video_repr = check(PyObject_Repr(video));
    const std::string what = process().stream.empty() ? "video frames" : "frames of stream " + process().stream;
    const char* shown_video = PyUnicode_AsUTF8(video_repr.get());
    if (shown_video == nullptr) fail();
    const std::string opening = "no " + what + " were read from " + shown_video;
    if (error.kind == native::ReadError::Kind::library)
        raise_text(PyExc_IndexError, opening + ": " + native::library_text() + " could not read it: " + error.text);
    lists.finish(unfed);
    const Py_ssize_t records = PyList_GET_SIZE(lookup(k.time_list.get()).get());
    if (records == 0)
        raise_text(PyExc_IndexError,
                   opening + (process().stream.empty()
                                  ? " (a file without a video stream gives no frames" + sound_only_note() + ")"
                                  : " (a file without such a stream gives no frames)"));
    if (records == 1) refuse_a_cover_picture();
}

}  // namespace

Ref untyped_entry() { return check(PyUnicode_FromString(process().reads_packets() ? "other" : "?")); }

std::unique_ptr<ChildRun> start_probe_on(PyObject* video) {
    try {
        if ((process().probe == ProbeKind::native)) {
            const std::string path = file_system_text(video);
            native_reads_ahead().emplace_back(path, start_native_read(path));
            return nullptr;
        }
        const ProbeCommand command = probe_command(video);
        if (!command.search.missing.empty()) return nullptr;  // the probe phase says so, where it always has
        return ChildRun::start(command.words.get(), probe_keys(), nullptr);
    } catch (const PyErrorPending&) {
        // Whatever stops an early start (a path that cannot be read, a
        // thread that cannot start) is met again, and raised, where the
        // run has always met it; what is no Exception (a Ctrl-C, the
        // program's own handler calling sys.exit) ends the run at once.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return nullptr;
    }
}

std::vector<std::unique_ptr<ChildRun>> start_probes_early() {
    std::vector<std::unique_ptr<ChildRun>> started;
    Ref paths;
    try {
        paths = video_paths_unbound();
        if (paths && process().batch) paths = batch_videos(paths.get());
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;  // as in start_probe_on
        PyErr_Clear();
    }
    native_reads_ahead().clear();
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
    if ((process().probe == ProbeKind::native)) return run_native_probe(video.get(), given != nullptr);

    const bool packets = process().reads_packets();
    const scan::Keys& keys = probe_keys();
    const ProbeCommand command = probe_command(video.get());
    process().probe_tool = command.tool.copy();
    store(k.ffprobe_args.get(), command.shown.get());
    print_shown(lookup(k.ffprobe_args.get()).get());
    if (!given) tell_about_the_others(lookup(k.listed.get()).get());

    if (!command.search.missing.empty()) {
        Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                command.search.missing.c_str(), command.tool.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        fail();
    }
    // The tool started while numpy and Matplotlib loaded is taken over when
    // it runs this very command, from this working folder, as this tool;
    // otherwise it is ended and reaped, and the command run.
    std::unique_ptr<ChildRun> run;
    if (early && early->runs(command.words.get())) {
        run = std::move(early);
        store(k.ffprobe.get(), run->child());
    } else {
        early.reset();
        run = ChildRun::start(command.words.get(), keys, k.ffprobe.get());
    }

    FrameLists lists(keys, packets, process().types_read());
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
    process().probe_stderr_said = run->stderr_said();
    // One record is what a song's cover picture gives.
    if (length(lookup(k.time_list.get()).get()) == 1) refuse_a_cover_picture();
}

}  // namespace velgrin
