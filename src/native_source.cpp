// The native reader as a probe source: the packets of the stream read
// in-process by libavformat, on the reader's own thread, into the frame
// lists.
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "frame_lists.hpp"
#include "namespace.hpp"
#include "notes.hpp"
#include "native_read.hpp"
#include "probe_source.hpp"
#include "progress_line.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

// The stream read: the one asked for, else the first video stream.
std::string native_stream() { return settings().stream.empty() ? "v:0" : settings().stream; }

std::unique_ptr<native::NativeRead> start_native_read(const std::string& path) {
    try {
        return native::NativeRead::start(path, native_stream(), settings().types_read(), settings().stream_facts);
    } catch (const std::system_error& error) {
        raise_text(PyExc_RuntimeError, std::string("the native reader's thread could not start: ") + error.what());
    }
}

// Hands a packet to the frame lists as the scan hands over the tool's
// record of it: its time (the reader has taken the fall-backs that the
// lists take for a time the tool says is N/A), its size, and its flags when
// the keys ask for them.
void add_packet(FrameLists& lists, const scan::Keys& keys, const native::Packet& packet) {
    // With every stream read, the stream's index comes first, as in the
    // tool's records, and stands in the place of the picture type.
    if (!keys.stream.empty())
        lists.add(scan::Key::stream, packet.stream == native::every_stream_beyond ? -1.0 : packet.stream);
    const bool picture = keys.stream.empty() && packet.picture != 0;
    lists.add(scan::Key::time, packet.time);
    lists.add(scan::Key::size, static_cast<double>(packet.size));
    if (!keys.type.empty())
        lists.add_packet_type(std::string_view(packet.flags, sizeof packet.flags),
                              picture ? std::string_view(&packet.picture, 1) : std::string_view());
}

class NativeSource final : public ProbeSource {
public:
    explicit NativeSource(PyObject* video) : ProbeSource(video), path_(file_system_text(video)) {}

    Ref line_1() const override {
        const std::string which = settings().all_streams ? "every stream" : "stream " + native_stream();
        return check(PyUnicode_FromFormat("%s read the packets of %s of \"%U\"", native::library_text().c_str(),
                                          which.c_str(), video_.get()));
    }

    bool start_ahead() override {
        read_ = start_native_read(path_);
        return true;
    }

    void start(std::unique_ptr<ProbeSource> early) override {
        InternedNames& k = names();
        // No tool runs, and no line of its output is read.
        for (PyObject* name : {k.ffprobe.get(), k.line.get(), k.time_in.get(), k.size_in.get(), k.each.get()})
            store(name, Py_None);
        auto* ahead = dynamic_cast<NativeSource*>(early.get());
        if (ahead && ahead->read_ && ahead->path_ == path_) {
            read_ = std::move(ahead->read_);
        } else {
            early.reset();
            read_ = start_native_read(path_);
        }
    }

    // The lists are made as the packets come. The interpreter's lock is
    // given up while the reader reads, and every 40 ms the signal handlers
    // run and the status line learns how far the read has come.
    bool next_records(FrameLists& lists) override {
        // The times wait beside the reader's index of the file until it is
        // let go (see FrameLists::hold_times).
        lists.hold_times();
        bool got;
        Py_BEGIN_ALLOW_THREADS
        got = read_->next(packets_, every);
        Py_END_ALLOW_THREADS
        if (got && packets_.empty()) return false;
        const scan::Keys& keys = probe_keys();
        for (const native::Packet& packet : packets_) add_packet(lists, keys, packet);
        if (const auto now = std::chrono::steady_clock::now(); !got || now >= next_look_) {
            next_look_ = now + every;
            if (PyErr_CheckSignals() < 0) fail();
            so_far_ = read_->progress();
        }
        return true;
    }

    std::size_t records_read() const override { return so_far_.packets; }
    double time_reached() const override { return so_far_.reached; }

    void finish(FrameLists& lists) override {
        // The read has ended and its index is freed. What the library freed
        // stays in the reader thread's heap, which the lists never reuse, so
        // it is given back before the held times become floats. Only the
        // importing thread gives it back: under an allocator other than
        // glibc's (a sanitizer's, a preloaded one), glibc's heaps are set up
        // by the first trim, and two reader threads doing that at once broke
        // their count of threads (glibc aborted as one of them ended).
        platform::return_freed_heap();
        // The lists are whole before anything is said about the read.
        lists.release_held_times();
        const native::ReadError error = read_->error();
        set_stream_facts(read_->facts());
        note_what_the_probe_met(read_->progress().stream_length, "");
        read_.reset();
        if (error.kind == native::ReadError::Kind::memory) {
            PyErr_NoMemory();
            fail();
        }
        if (error.kind == native::ReadError::Kind::other)
            raise_text(PyExc_RuntimeError, "the native reader failed: " + error.text);
        if (error.kind == native::ReadError::Kind::library)
            raise_text(PyExc_IndexError,
                       opening() + ": " + native::library_text() + " could not read it: " + error.text);
        const scan::FrameScanner unfed(lists, probe_keys());
        lists.finish(unfed);
        // No record: said at once, as the reader always has.
        if (PyList_GET_SIZE(lookup(names().time_list.get()).get()) == 0)
            raise_text(PyExc_IndexError, no_records_message());
    }

    std::string no_records_message() const override {
        if (settings().all_streams) return opening() + " (the file holds no packets)";
        return opening() + (settings().stream.empty()
                                ? " (a file without a video stream gives no frames" + sound_only_note() + ")"
                                : " (a file without such a stream gives no frames)");
    }

    ProgressLine progress_line() const override { return ProgressLine("packet"); }

private:
    std::string opening() const {
        Ref video_repr = check(PyObject_Repr(video_.get()));
        const std::string what = settings().all_streams    ? "packets of any stream"
                                 : settings().stream.empty() ? "video frames"
                                                             : "frames of stream " + settings().stream;
        const char* shown_video = PyUnicode_AsUTF8(video_repr.get());
        if (shown_video == nullptr) fail();
        return "no " + what + " were read from " + shown_video;
    }

    static constexpr auto every = std::chrono::milliseconds(40);

    const std::string path_;
    std::unique_ptr<native::NativeRead> read_;
    std::chrono::steady_clock::time_point next_look_ = std::chrono::steady_clock::now() + every;
    native::PacketChunk packets_;
    native::ReadProgress so_far_;
};

}  // namespace

std::unique_ptr<ProbeSource> native_source(PyObject* video) { return std::make_unique<NativeSource>(video); }

}  // namespace velgrin
