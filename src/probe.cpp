// The probe run: the tool started on the video, its output and error
// streams read on threads of their own, the status line, the frame lists
// filled from the scan, and the child reaped.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame_scan.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "platform.hpp"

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
class FrameLists final : public scan::FrameSink {
public:
    FrameLists() : times_(lookup(names().time_list.get())), sizes_(lookup(names().size_list.get())) {}

    void add(scan::Key key, double value) override {
        const bool time = key == scan::Key::time;
        Ref number = check(PyFloat_FromDouble(time ? value : value / 1024.0));
        append(time ? times_.get() : sizes_.get(), number.get());
    }

    double convert(std::string_view match, std::string_view line) override {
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
            fail();
        }
        const double value = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
        return value;
    }

    // Binds the loop names to their values after the last line.
    static void bind_last(const scan::FrameScanner& scanner) {
        if (scanner.last_line()) bind_line_names(*scanner.last_line());
        if (scanner.last_each()) store(names().each.get(), text_object(*scanner.last_each()).get());
    }

private:
    static void bind_line_names(std::string_view line) {
        Constants& k = names();
        const std::string_view text = scan::without_line_end(line);
        store(k.line.get(), text_object(line).get());
        store(k.time_in.get(), matches_list(scan::find_matches(text, scan::time_key)).get());
        store(k.size_in.get(), matches_list(scan::find_matches(text, scan::size_key)).get());
    }

    Ref times_, sizes_;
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

// Joins a helper thread with the interpreter lock released (the threads never
// take it, but the importing thread must not hold it while it waits).
void join_released(std::thread& thread) {
    if (!thread.joinable()) return;
    Py_BEGIN_ALLOW_THREADS thread.join();
    Py_END_ALLOW_THREADS
}

// Drains the child's standard error on a thread of its own, keeping only its
// tail, so that a tool that writes much there never stalls.
class StderrTail {
public:
    explicit StderrTail(int fd) : thread_([this, fd] { drain(fd); }) {}
    StderrTail(const StderrTail&) = delete;
    StderrTail& operator=(const StderrTail&) = delete;
    ~StderrTail() { join(); }

    void join() { join_released(thread_); }

    // The last line that is not blank; only valid after join().
    std::string last_line() const {
        std::string_view text = tail_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        const std::size_t start = text.find_last_of("\r\n");
        return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
    }

private:
    static constexpr std::size_t keep = 8192;

    void drain(int fd) {
        char buffer[65536];
        for (;;) {
            const long n = platform::read_some(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            tail_.append(buffer, static_cast<std::size_t>(n));
            if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
        }
    }

    std::string tail_;
    std::thread thread_;
};

// Reads the child's standard output on a thread of its own and pre-scans
// each plain chunk there, so that the read and most of the scan overlap the
// making of the list items. Chunks wait in a short queue; the thread ends at
// the end of the output (or when asked to, once the child is gone).
class OutputReader {
public:
    explicit OutputReader(int fd) : thread_([this, fd] { run(fd); }) {}
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { stop(); }

    // The next chunk into `out`; false at the end of the output. Waits with
    // the interpreter lock released; a failed read raises OSError.
    bool next(Block& out) {
        int error = 0;
        bool got = false;
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (!queue_.empty()) {
                spare_.push_back(std::move(out));  // its buffers serve a later read
                out = std::move(queue_.front());
                queue_.pop_front();
                got = true;
                space_.notify_one();
            }
            error = error_;
        }
        Py_END_ALLOW_THREADS
        if (!got && error != 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            fail();
        }
        return got;
    }

    // Only returns once the thread has ended: the caller makes sure the output
    // ends (the child has exited or been killed).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        space_.notify_all();
        join_released(thread_);
    }

private:
    static constexpr std::size_t chunk_bytes = 1 << 16;  // offsets within a chunk fit 32 bits
    static constexpr std::size_t queued_chunks = 32;
    static constexpr std::chrono::milliseconds gather_pause{20};
    // Below this rate a pause gathers at most 2 KB, which fits in any pipe
    // (64 KiB on Linux, 4 KiB at the least on Windows): the tool never waits
    // for us. A probe writes some 20 KB a second.
    static constexpr double slow_bytes_per_second = 1e5;

    void run(int fd) {
        auto last_read = std::chrono::steady_clock::now();
        for (;;) {
            Block chunk;
            {
                std::lock_guard lock(mutex_);
                if (!spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            chunk.reset();
            chunk.bytes.resize(chunk_bytes);
            const long n = platform::read_some(fd, chunk.bytes.data(), chunk.bytes.size());
            const int error = n < 0 ? errno : 0;
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> since_last = now - last_read;
            last_read = now;
            if (n > 0) {
                chunk.bytes.resize(static_cast<std::size_t>(n));
                scan::prescan(chunk);
            }
            std::unique_lock lock(mutex_);
            if (n <= 0) {
                done_ = true;
                error_ = error;
                ready_.notify_all();
                return;
            }
            space_.wait(lock, [this] { return queue_.size() < queued_chunks || stopping_; });
            if (stopping_) return;
            const bool slow = static_cast<std::size_t>(n) < chunk_bytes / 4 &&
                              static_cast<double>(n) < slow_bytes_per_second * since_last.count();
            queue_.push_back(std::move(chunk));
            ready_.notify_one();
            // A tool that decodes as it goes writes each frame's record on its
            // own. Read at every write, each one would wake this thread and
            // the importing thread, and every write would cost the tool a
            // wake-up in the kernel; a short pause lets slow output gather in
            // the pipe instead (measured on a real probe of a 2-minute clip:
            // a quarter of the context switches, our own processor time down by
            // two thirds, and the tool's system time back to that of writing
            // to /dev/null). Output that comes fast, even in short reads when
            // this thread catches up with the writer, never pauses; a status
            // line wants at most ten updates a second.
            if (slow) space_.wait_for(lock, gather_pause, [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Block> queue_;
    std::vector<Block> spare_;
    bool done_ = false, stopping_ = false;
    int error_ = 0;
    std::thread thread_;
};

class ChildRun {
public:
    explicit ChildRun(PyObject* child)
        : child_(Ref::borrow(child)),
          stderr_(fd_of(child, names().stderr.get())),
          output(fd_of(child, names().stdout.get())) {}
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    ~ChildRun() {
        if (done_) return;
        PyObject *type, *error, *tb;
        PyErr_Fetch(&type, &error, &tb);
        for (PyObject* method : {names().kill.get(), names().wait.get()}) {
            PyObject* result = PyObject_CallMethodNoArgs(child_.get(), method);
            if (result == nullptr) PyErr_Clear();
            Py_XDECREF(result);
        }
        output.stop();
        stderr_.join();
        PyErr_Restore(type, error, tb);
    }

    void finish() {
        Constants& k = names();
        call_method(child_.get(), k.wait.get());
        output.stop();
        stderr_.join();
        done_ = true;
        process().probe_stderr_last_line = stderr_.last_line();
        for (PyObject* pipe : {k.stdout.get(), k.stderr.get()})
            call_method(attr(child_.get(), pipe).get(), k.close.get());
    }

private:
    static int fd_of(PyObject* child, PyObject* stream) {
        Ref pipe = attr(child, stream);
        Ref fd = call_method(pipe.get(), names().fileno.get());
        const long value = PyLong_AsLong(fd.get());
        if (value == -1 && PyErr_Occurred()) fail();
        return static_cast<int>(value);
    }

    Ref child_;
    StderrTail stderr_;
    bool done_ = false;

public:
    // The child's standard output, read underneath its text wrapper, which
    // is never read itself and is only closed at the end.
    OutputReader output;
};

// One status line on a terminal's standard error while the frames are read:
// the presentation time reached and the frames read so far, rewritten at most
// ten times a second and erased at the end, so that the terminal then shows
// what it shows without it. Nothing at all is written when standard error is
// not a terminal.
class ProgressLine {
public:
    ProgressLine() {
        Ref err = Ref::borrow(PySys_GetObject("stderr"));
        if (!err || err.get() == Py_None) return;
        PyObject* answer = PyObject_CallMethodNoArgs(err.get(), names().isatty.get());
        if (answer == nullptr) {
            PyErr_Clear();  // a stream without isatty is no terminal
            return;
        }
        const int on_terminal = PyObject_IsTrue(answer);
        Py_DECREF(answer);
        if (on_terminal != 1) {
            PyErr_Clear();
            return;
        }
        stream_ = std::move(err);
        last_ = std::chrono::steady_clock::now();
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    ~ProgressLine() {
        if (shown_ == 0) return;
        PyObject *type, *error, *tb;
        PyErr_Fetch(&type, &error, &tb);
        try {
            std::string blank(shown_ + 2, ' ');
            blank.front() = blank.back() = '\r';
            write(blank);
        } catch (const PyErrorPending&) {
            PyErr_Clear();
        }
        PyErr_Restore(type, error, tb);
    }

    bool active() const { return static_cast<bool>(stream_); }

    void update(std::size_t frames, double reached) {
        if (!stream_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::string text = "\rprobing: ";
        text.append(clock_text(reached)).append(" reached, ").append(std::to_string(frames));
        text.append(frames == 1 ? " frame read" : " frames read");
        const std::size_t width = text.size() - 1;
        if (width < shown_) text.append(shown_ - width, ' ');
        write(text);
        shown_ = std::max(shown_, width);
    }

private:
    static std::string clock_text(double seconds) {
        if (!(seconds >= 0.0 && seconds < 1e9)) return "?";
        const auto whole = static_cast<long long>(seconds);
        char out[32];
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
        return out;
    }

    void write(const std::string& text) {
        Ref piece = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        call_method(stream_.get(), names().write.get(), {piece.get()});
        call_method(stream_.get(), names().flush.get());
    }

    Ref stream_;
    std::size_t shown_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

void run_probe() {
    Constants& k = names();
    Ref listed = lookup(k.listed.get());
    if (length(listed.get()) == 0)
        raise_text(PyExc_IndexError,
                   "no video path was found on the command line: name a file ending in .mp4, "
                   ".mkv or .mov");
    Ref video = item(listed.get(), 0);

    const std::string tool = platform::probe_tool();
    Ref tool_text = check(PyUnicode_DecodeFSDefault(tool.c_str()));
    store(k.ffprobe_args.get(),
          check(PyUnicode_FromFormat("%U %U %U %U %U \"%U\" %U %U", tool_text.get(),
                                     k.select_streams_flag.get(), k.first_video_stream.get(),
                                     k.show_streams_flag.get(), k.input_flag.get(), video.get(),
                                     k.show_entries_flag.get(), k.probe_entries.get()))
              .get());
    print_one(lookup(k.ffprobe_args.get()).get());

    if (const std::string missing = platform::probe_tool_missing(tool); !missing.empty()) {
        Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                missing.c_str(), tool_text.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        fail();
    }
    Ref command = check(PyList_New(0));
    for (PyObject* word : {tool_text.get(), k.select_streams_flag.get(), k.first_video_stream.get(),
                           k.show_streams_flag.get(), k.input_flag.get(), video.get(),
                           k.show_entries_flag.get(), k.probe_entries.get()})
        append(command.get(), word);
    Ref subprocess = lookup(k.subprocess.get());
    Ref pipe = attr(subprocess.get(), k.PIPE.get());
    Ref child = call_kw(attr(subprocess.get(), k.Popen.get()).get(),
                        {command.get(), pipe.get(), pipe.get(), k.utf8_text.get()},
                        k.kw_popen.get());
    store(k.ffprobe.get(), child.get());

    ChildRun run(child.get());
    FrameLists lists;
    scan::FrameScanner scanner(lists);
    ProgressLine progress;
    scan::TextDecoder decoder;
    Block chunk;
    while (run.output.next(chunk)) {
        if (decoder.passes_through(chunk)) {
            scanner.feed(chunk.bytes, &chunk);
        } else {
            const auto text = decoder.decode(chunk.bytes, false);
            if (!text) raise_not_utf8(chunk.bytes);
            scanner.feed(*text);
        }
        progress.update(scanner.frames(), scanner.last_time());
    }
    chunk.bytes.clear();
    const auto text = decoder.decode(chunk.bytes, true);
    if (!text) raise_not_utf8(chunk.bytes);
    scanner.feed(*text);
    scanner.finish();
    FrameLists::bind_last(scanner);
    run.finish();
}

}  // namespace velgrin
