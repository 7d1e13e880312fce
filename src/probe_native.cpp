// The probe stage with the native reader: the packets of the stream read
// in-process by libavformat, on a thread of the reader's, into the frame
// lists.
#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "frame_lists.hpp"
#include "namespace.hpp"
#include "notes.hpp"
#include "native_read.hpp"
#include "phases.hpp"
#include "probe_parts.hpp"
#include "progress_line.hpp"
#include "run_state.hpp"
#include "settings.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

// The stream read: the one asked for, else the first video stream.
std::string native_stream() { return settings().stream.empty() ? "v:0" : settings().stream; }

}  // namespace

std::vector<std::pair<std::string, std::unique_ptr<native::NativeRead>>>& native_reads_ahead() {
    static std::vector<std::pair<std::string, std::unique_ptr<native::NativeRead>>> reads;
    return reads;
}

std::unique_ptr<native::NativeRead> start_native_read(const std::string& path) {
    try {
        return native::NativeRead::start(path, native_stream(), settings().types_read());
    } catch (const std::system_error& error) {
        raise_text(PyExc_RuntimeError, std::string("the native reader's thread could not start: ") + error.what());
    }
}

namespace {

// Hands a packet to the frame lists as the scan hands over the tool's
// record of it: its time (the reader has taken the fall-backs that the
// lists take for a time the tool says is N/A), its size, and its flags when
// the keys ask for them.
void add_packet(FrameLists& lists, const scan::Keys& keys, const native::Packet& packet) {
    lists.add(scan::Key::time, packet.time);
    lists.add(scan::Key::size, static_cast<double>(packet.size));
    if (!keys.type.empty())
        lists.add_packet_type(std::string_view(packet.flags, sizeof packet.flags),
                              packet.picture != 0 ? std::string_view(&packet.picture, 1) : std::string_view());
}

}  // namespace

void run_native_probe(PyObject* video, bool given) {
    InternedNames& k = names();
    const std::string path = file_system_text(video);
    Ref shown = check(PyUnicode_FromFormat("%s read the packets of stream %s of \"%U\"",
                                           native::library_text().c_str(), native_stream().c_str(), video));
    store(k.ffprobe_args.get(), shown.get());
    print_shown(lookup(k.ffprobe_args.get()).get());
    if (!given) tell_about_the_others(lookup(k.listed.get()).get());
    // The tool, where there is one, is asked what the file holds instead
    // when nothing could be charted, as after a packet run.
    const ProbeCommand command = probe_command(video);
    probe_facts().tool = command.search.missing.empty() ? command.tool.copy() : Ref();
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
    FrameLists lists(keys, true, settings().frame_types);
    const scan::FrameScanner unfed(lists, keys);
    ProgressLine progress("packet");
    native::PacketChunk packets;
    // The lists are made as the packets come. The interpreter's lock is
    // given up while the reader reads, and every 40 ms the signal handlers
    // run and the status line shows how far the read has come.
    constexpr auto every = std::chrono::milliseconds(40);
    auto next_look = std::chrono::steady_clock::now() + every;
    for (;;) {
        bool got;
        Py_BEGIN_ALLOW_THREADS
        got = read->next(packets, every);
        Py_END_ALLOW_THREADS
        if (got && packets.empty()) break;
        for (const native::Packet& packet : packets) add_packet(lists, keys, packet);
        if (const auto now = std::chrono::steady_clock::now(); !got || now >= next_look) {
            next_look = now + every;
            if (PyErr_CheckSignals() < 0) fail();
            const native::ReadProgress read_so_far = read->progress();
            progress.update(read_so_far.packets, read_so_far.reached);
        }
    }
    progress.erase_at_end();
    const native::ReadError error = read->error();
    note_what_the_probe_met(read->progress().stream_length, "");
    read.reset();
    if (error.kind == native::ReadError::Kind::memory) {
        PyErr_NoMemory();
        fail();
    }
    if (error.kind == native::ReadError::Kind::other)
        raise_text(PyExc_RuntimeError, "the native reader failed: " + error.text);
    Ref video_repr = check(PyObject_Repr(video));
    const std::string what = settings().stream.empty() ? "video frames" : "frames of stream " + settings().stream;
    const char* shown_video = PyUnicode_AsUTF8(video_repr.get());
    if (shown_video == nullptr) fail();
    const std::string opening = "no " + what + " were read from " + shown_video;
    if (error.kind == native::ReadError::Kind::library)
        raise_text(PyExc_IndexError, opening + ": " + native::library_text() + " could not read it: " + error.text);
    lists.finish(unfed);
    const Py_ssize_t records = PyList_GET_SIZE(lookup(k.time_list.get()).get());
    if (records == 0)
        raise_text(PyExc_IndexError,
                   opening + (settings().stream.empty()
                                  ? " (a file without a video stream gives no frames" + sound_only_note() + ")"
                                  : " (a file without such a stream gives no frames)"));
    if (records == 1) refuse_a_cover_picture();
}

}  // namespace velgrin
