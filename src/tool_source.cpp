// The probe tool's run as a probe source: the tool started on the video
// (the frame or the packet probe), its output scanned into the frame lists
// as it comes, and the child reaped.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "child_run.hpp"
#include "frame_lists.hpp"
#include "frame_scan.hpp"
#include "namespace.hpp"
#include "notes.hpp"
#include "probe_source.hpp"
#include "progress_line.hpp"
#include "settings.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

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

class ToolSource final : public ProbeSource {
public:
    explicit ToolSource(PyObject* video) : ProbeSource(video) {}

    Ref line_1() const override { return command_.shown.copy(); }

    bool start_ahead() override {
        if (!command_.search.missing.empty()) return false;  // the probe stage says so, where it always has
        run_ = ChildRun::start(command_.words.get(), probe_keys(), nullptr);
        return true;
    }

    void start(std::unique_ptr<ProbeSource> early) override {
        if (!command_.search.missing.empty()) {
            Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                    command_.search.missing.c_str(), command_.tool.get()));
            PyErr_SetObject(PyExc_FileNotFoundError, error.get());
            fail();
        }
        // The tool started while numpy and Matplotlib loaded is taken over
        // when it runs this very command, from this working folder, as this
        // tool; otherwise it is ended and reaped, and the command run.
        auto* ahead = dynamic_cast<ToolSource*>(early.get());
        if (ahead && ahead->run_ && ahead->run_->runs(command_.words.get())) {
            run_ = std::move(ahead->run_);
            store(names().ffprobe.get(), run_->child());
        } else {
            early.reset();
            run_ = ChildRun::start(command_.words.get(), probe_keys(), names().ffprobe.get());
        }
    }

    bool next_records(FrameLists& lists) override {
        if (!scanner_) scanner_.emplace(lists, probe_keys());
        if (!run_->next(chunk_)) return false;
        keep_tail();
        if (decoder_.passes_through(chunk_)) {
            scanner_->feed(chunk_.bytes, &chunk_);
        } else {
            const auto text = decoder_.decode(chunk_.bytes, false);
            if (!text) raise_not_utf8(chunk_.bytes);
            scanner_->feed(*text);
        }
        return true;
    }

    std::size_t records_read() const override { return scanner_ ? scanner_->frames() : 0; }
    double time_reached() const override { return scanner_ ? scanner_->last_time() : 0.0; }

    void finish(FrameLists& lists) override {
        if (!scanner_) scanner_.emplace(lists, probe_keys());
        chunk_.bytes.clear();
        const auto text = decoder_.decode(chunk_.bytes, true);
        if (!text) raise_not_utf8(chunk_.bytes);
        scanner_->feed(*text);
        scanner_->finish();
        lists.finish(*scanner_);
        tool_ended_ = run_->finish();
        stderr_said_ = run_->stderr_said();
        status_ = attr(run_->child(), names().returncode.get());
        // The tool is reaped: its share of the signal watch ends now.
        run_.reset();
        note_what_the_probe_met(container_seconds_in(tail_), damage_the_tool_reported(stderr_said_));
    }

    std::string no_records_message() const override {
        Ref video_repr = check(PyObject_Repr(video_.get()));
        // A stream asked for by name is named: a file may well not have it.
        const std::string& stream = settings().stream;
        const std::string what = settings().all_streams ? "packets of any stream"
                                 : stream.empty()         ? "video frames"
                                                          : "frames of stream " + stream;
        std::string message = "no " + what + " were read from " + text_of(video_repr.get()) +
                              (tool_ended_ ? ": the probe tool closed its output without a frame and had not ended a "
                                             "second later, so velgrin ended it"
                                           : ": the probe tool exited with status " + text_of(status_.get()));
        // A tool that succeeded says only what it found on standard error;
        // the error lines are worth showing when it failed.
        const bool succeeded = !tool_ended_ && text_of(status_.get()) == "0";
        if (succeeded)
            message += settings().all_streams ? std::string(" (the file holds no packets)")
                       : stream.empty()       ? " (a file without a video stream gives no frames" + sound_only_note() + ")"
                                              : " (a file without such a stream gives no frames)";
        if (!succeeded && !stderr_said_.empty()) {
            message += " and said: " + text_of(utf8_text_replacing(stderr_said_).get());
        }
        return message;
    }

    ProgressLine progress_line() const override {
        const bool packets = settings().reads_packets();
        return ProgressLine(packets ? "packet" : "frame", command_.tool.get(), video_.get(), !packets);
    }

private:
    static constexpr std::size_t tail_kept = 4096;

    // The end of the output, where the tool writes the stream's section
    // after the records: the length the container gives it.
    void keep_tail() {
        if (chunk_.bytes.size() >= tail_kept) tail_.clear();
        tail_.append(chunk_.bytes, chunk_.bytes.size() - std::min(chunk_.bytes.size(), tail_kept));
        if (tail_.size() > 2 * tail_kept) tail_.erase(0, tail_.size() - tail_kept);
    }

    std::unique_ptr<ChildRun> run_;
    std::string tail_;
    std::optional<scan::FrameScanner> scanner_;
    scan::TextDecoder decoder_;
    scan::Block chunk_;
    // What the tool left, for the message when no record was read.
    bool tool_ended_ = false;
    std::string stderr_said_;
    Ref status_;
};

}  // namespace

std::unique_ptr<ProbeSource> tool_source(PyObject* video) { return std::make_unique<ToolSource>(video); }

}  // namespace velgrin
