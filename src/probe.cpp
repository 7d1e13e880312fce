// The probe run: the tool started on the video, its output and error
// streams read on threads of their own, the status line, the frame lists
// filled from the scan, and the child reaped.
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
//
// Packet records come in decode order: they are kept here and put in
// presentation order at the end. A packet's time is its presentation time;
// a packet without one (AVI, MPEG program streams, raw streams) takes its
// decode time, and one without either the time of the packet before it plus
// that packet's duration, the first such packet starting at 0. The record's
// size comes last, so the time is settled when the size arrives.
class FrameLists final : public scan::FrameSink {
public:
    FrameLists(const scan::Keys& keys, bool packets)
        : keys_(keys),
          packets_(packets),
          times_(lookup(names().time_list.get())),
          sizes_(lookup(names().size_list.get())) {}

    void add(scan::Key key, double value) override {
        const bool missing = std::exchange(missing_, false);
        if (!packets_) {
            const bool time = key == scan::Key::time;
            if (!time && value != 0.0) any_size_ = true;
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
                break;
            }
            case scan::Key::none:
                break;
        }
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
            return;
        }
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

private:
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
    const bool packets_;
    Ref times_, sizes_;
    bool missing_ = false;    // the last match converted was N/A
    bool any_size_ = false;   // a frame's size was not 0
    PacketRecord record_;
    double previous_time_ = 0.0, previous_duration_ = 0.0;
    std::size_t packet_time_lines_ = 0;
    std::vector<double> packet_times_;  // kept for the sort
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

// Runs `work` with the interpreter lock released. It must not throw: no
// exception may unwind while the lock is not held.
template <class Work>
auto released(Work&& work) noexcept {
    static_assert(noexcept(work()), "work done without the interpreter lock must not throw");
    PyThreadState* state = PyEval_SaveThread();
    auto result = work();
    PyEval_RestoreThread(state);
    return result;
}

// Runs the interpreter's signal handlers; a Ctrl-C raises KeyboardInterrupt.
void check_signals() {
    if (PyErr_CheckSignals() < 0) fail();
}

// Runs one step of a shutdown with the run's error kept. The first error is
// the one reported, but a KeyboardInterrupt that a step raises is never
// dropped: it replaces any other error.
template <class Step>
void keeping_first_error(Step&& step) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        step();
    } catch (const PyErrorPending&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception while ending the probe run");
    }
    if (PyErr_Occurred()) {
        const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        if (type == nullptr || (interrupt && !PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt))) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
            return;
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// What a helper thread could not do. A thread never lets an exception
// escape (that would end the interpreter): it records the failure here, and
// the importing thread raises it.
struct ThreadFailure {
    enum class Kind : std::uint8_t { none, memory, other } kind = Kind::none;
    char what[160] = {};

    void record() noexcept {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            kind = Kind::memory;
        } catch (const std::exception& e) {
            kind = Kind::other;
            std::snprintf(what, sizeof what, "%s", e.what());
        } catch (...) {
            kind = Kind::other;
            std::snprintf(what, sizeof what, "unknown failure");
        }
    }

    void raise_if_any() const {
        if (kind == Kind::memory) {
            PyErr_NoMemory();
            fail();
        }
        if (kind == Kind::other) raise_text(PyExc_RuntimeError, std::string("reading the probe tool's output failed: ") + what);
    }
};

// Joins a helper thread with the interpreter lock released (the threads never
// take it, but the importing thread must not hold it while it waits). Only
// called once the thread is sure to end.
void join_released(std::thread& thread) noexcept {
    if (!thread.joinable()) return;
    released([&]() noexcept {
        try {
            thread.join();
        } catch (...) {
            try {
                thread.detach();
            } catch (...) {
            }
        }
        return 0;
    });
}

// Drains the child's standard error on a thread of its own, keeping only its
// tail, so that a tool that writes much there never stalls. Ends at the end
// of the stream, or once the stop signal is raised and what the pipe held
// then is read.
class StderrTail {
public:
    StderrTail(platform::PipeEnd pipe, const platform::StopSignal& stop)
        : stop_(stop), thread_([this, pipe] { drain(pipe); }) {}
    StderrTail(const StderrTail&) = delete;
    StderrTail& operator=(const StderrTail&) = delete;
    ~StderrTail() { join(); }

    // The caller raises the stop signal first.
    void join() noexcept { join_released(thread_); }

    // The last line that is not blank; only valid after join().
    std::string last_line() const {
        failure_.raise_if_any();
        std::string_view text = tail_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        const std::size_t start = text.find_last_of("\r\n");
        return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
    }

private:
    static constexpr std::size_t keep = 8192;
    // After the stop signal, a writer that never stops is not read forever.
    static constexpr int reads_after_stop = 64;

    void drain(platform::PipeEnd pipe) noexcept {
        try {
            char buffer[65536];
            for (int after_stop = 0; after_stop < reads_after_stop;) {
                const long n = platform::read_some(pipe, buffer, sizeof buffer, stop_);
                if (n <= 0) return;
                tail_.append(buffer, static_cast<std::size_t>(n));
                if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
                if (stop_.raised()) ++after_stop;
            }
        } catch (...) {
            failure_.record();
        }
    }

    const platform::StopSignal& stop_;
    std::string tail_;
    ThreadFailure failure_;
    std::thread thread_;
};

// Reads the child's standard output on a thread of its own and pre-scans
// each plain chunk there, so that the read and most of the scan overlap the
// making of the list items. Chunks wait in a short queue; the thread ends at
// the end of the output, or once the stop signal is raised.
class OutputReader {
public:
    OutputReader(platform::PipeEnd pipe, const platform::StopSignal& stop, const scan::Keys& keys)
        : stop_(stop), keys_(keys) {
        spare_.reserve(queued_chunks + 2);  // so that giving a chunk back never allocates
        thread_ = std::thread([this, pipe] { run(pipe); });
    }
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { join(); }

    // The next chunk into `out`; false at the end of the output. Waits with
    // the interpreter lock released, taking it back at least every 100 ms to
    // run the signal handlers, so that Ctrl-C ends the read whatever the tool
    // does. A failed read raises OSError.
    bool next(Block& out) {
        for (;;) {
            const Wait got = released([&]() noexcept { return wait_for_chunk(out); });
            check_signals();
            if (got == Wait::chunk) return true;
            if (got == Wait::end) break;
            if (got == Wait::failed) raise_text(PyExc_RuntimeError, "waiting for the probe tool's output failed");
        }
        failure_.raise_if_any();
        if (error_ != 0) {
            platform::set_os_error(error_);
            fail();
        }
        return false;
    }

    // The caller raises the stop signal first (or the output has ended).
    void join() noexcept {
        try {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        } catch (...) {
        }
        space_.notify_all();
        join_released(thread_);
    }

private:
    static constexpr std::size_t chunk_bytes = 1 << 16;
    static constexpr std::size_t queued_chunks = 32;
    static constexpr std::chrono::milliseconds signal_check{100};
    static constexpr std::chrono::milliseconds gather_pause{20};
    // Below this rate a pause gathers at most 2 KB, which fits in any pipe
    // (64 KiB on Linux, 4 KiB at the least on Windows): the tool never waits
    // for us. A probe writes some 20 KB a second.
    static constexpr double slow_bytes_per_second = 1e5;

    enum class Wait : std::uint8_t { chunk, end, timeout, failed };

    Wait wait_for_chunk(Block& out) noexcept {
        try {
            std::unique_lock lock(mutex_);
            ready_.wait_for(lock, signal_check, [this] { return !queue_.empty() || done_; });
            if (!queue_.empty()) {
                if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(out));  // its buffers serve a later read
                out = std::move(queue_.front());
                queue_.pop_front();
                space_.notify_one();
                return Wait::chunk;
            }
            return done_ ? Wait::end : Wait::timeout;
        } catch (...) {
            return Wait::failed;
        }
    }

    void run(platform::PipeEnd pipe) noexcept {
        try {
            read_all(pipe);
        } catch (...) {
            try {
                std::lock_guard lock(mutex_);
                failure_.record();
                done_ = true;
            } catch (...) {
                failure_.record();
                done_ = true;
            }
            ready_.notify_all();
        }
    }

    void read_all(platform::PipeEnd pipe) {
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
            const long n = platform::read_some(pipe, chunk.bytes.data(), chunk.bytes.size(), stop_);
            const int error = n == platform::read_failed ? platform::last_error() : 0;
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> since_last = now - last_read;
            last_read = now;
            if (n > 0) {
                chunk.bytes.resize(static_cast<std::size_t>(n));
                scan::prescan(chunk, keys_);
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

    const platform::StopSignal& stop_;
    const scan::Keys keys_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Block> queue_;
    std::vector<Block> spare_;
    bool done_ = false, stopping_ = false;
    int error_ = 0;
    ThreadFailure failure_;
    std::thread thread_;
};

// Owns the running child for the length of the read. Every way the run ends
// goes through one shutdown: the child is ended at the operating-system
// level unless it has ended by itself, both helper threads are told to stop
// and joined, we close the read ends of both pipes, and the child is reaped.
class ChildRun {
public:
    ChildRun(PyObject* child, const scan::Keys& keys)
        : child_(Ref::borrow(child)), handle_(platform::child_handle(child)) {
        try {
            stop_.emplace();
            stderr_.emplace(platform::pipe_end(attr(child, names().stderr_name.get()).get()), *stop_);
            output_.emplace(platform::pipe_end(attr(child, names().stdout_name.get()).get()), *stop_, keys);
        } catch (const std::system_error& e) {
            shutdown();
            raise_text(PyExc_RuntimeError,
                       std::string("cannot start a thread to read the probe tool's output: ") + e.what());
        } catch (...) {
            shutdown();
            throw;
        }
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    ~ChildRun() {
        if (!done_) shutdown();
    }

    OutputReader& output() { return *output_; }

    // After the end of the output. The exit status is only needed when no
    // frame was read (`need_status`); otherwise a tool that lingers after
    // closing its output is given a moment to end by itself, and then ended.
    void finish(bool need_status) {
        const auto grace = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        while (platform::child_running(handle_) &&
               (need_status || std::chrono::steady_clock::now() - start < grace)) {
            released([]() noexcept {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return 0;
            });
            check_signals();
        }
        done_ = true;
        shutdown();
        if (PyErr_Occurred()) fail();
        process().probe_stderr_last_line = stderr_->last_line();
    }

private:
    void shutdown() noexcept {
        platform::kill_child(handle_);
        if (stop_) stop_->raise();
        if (output_) output_->join();
        if (stderr_) stderr_->join();
        Constants& k = names();
        for (PyObject* pipe : {k.stdout_name.get(), k.stderr_name.get()})
            keeping_first_error([&] { call_method(attr(child_.get(), pipe).get(), k.close.get()); });
        keeping_first_error([&] { call_method(child_.get(), k.wait.get()); });
    }

    Ref child_;
    platform::ChildHandle handle_;
    std::optional<platform::StopSignal> stop_;
    std::optional<StderrTail> stderr_;
    std::optional<OutputReader> output_;
    bool done_ = false;
};

// One status line on a terminal's standard error while the frames are read:
// the presentation time reached and the frames read so far, rewritten at most
// ten times a second and erased at the end, so that the terminal then shows
// what it shows without it. Nothing at all is written when standard error is
// not a terminal.
class ProgressLine {
public:
    // `unit` names what is counted: "frame" or "packet".
    explicit ProgressLine(const char* unit) : unit_(unit) {
        Ref err = Ref::borrow(PySys_GetObject("stderr"));
        if (!err || err.get() == Py_None) return;
        PyObject* answer = PyObject_CallMethodNoArgs(err.get(), names().isatty.get());
        if (answer == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) fail();
            PyErr_Clear();  // a stream without isatty is no terminal
            return;
        }
        const int on_terminal = PyObject_IsTrue(answer);
        Py_DECREF(answer);
        if (on_terminal != 1) {
            PyErr_Clear();
            return;
        }
        columns_ = terminal_columns(err.get());
        stream_ = std::move(err);
        last_ = std::chrono::steady_clock::now();
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    ~ProgressLine() {
        keeping_first_error([this] { erase(); });
    }

    // Erases the line at the end of the frames. Writing to the terminal may
    // fail without failing the run; only a Ctrl-C is passed on.
    void erase_at_end() {
        try {
            erase();
        } catch (const PyErrorPending&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
            PyErr_Clear();
        }
    }

    bool active() const { return static_cast<bool>(stream_); }

    void update(std::size_t frames, double reached) {
        if (!stream_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::string text = "\rprobing: ";
        text.append(clock_text(reached)).append(" reached, ").append(std::to_string(frames));
        text.append(" ").append(unit_).append(frames == 1 ? " read" : "s read");
        // A line as wide as the terminal would wrap at every update; one
        // column is left free for the cursor.
        if (columns_ > 1 && text.size() - 1 > columns_ - 1) text.resize(columns_);
        const std::size_t width = text.size() - 1;
        if (width < shown_) text.append(shown_ - width, ' ');
        write(text);
        shown_ = std::max(shown_, width);
    }

private:
    void erase() {
        if (shown_ == 0) return;
        std::string blank(shown_ + 2, ' ');
        blank.front() = blank.back() = '\r';
        shown_ = 0;
        write(blank);
    }

    // The terminal's width, or 0 when it cannot be told.
    static std::size_t terminal_columns(PyObject* stream) {
        try {
            Ref descriptor = call_method(stream, names().fileno.get());
            Ref os = check(PyImport_ImportModule("os"));
            Ref size = check(PyObject_CallMethod(os.get(), "get_terminal_size", "O", descriptor.get()));
            const long columns = PyLong_AsLong(attr(size.get(), names().columns.get()).get());
            if (columns == -1 && PyErr_Occurred()) fail();
            return columns > 0 ? static_cast<std::size_t>(columns) : 0;
        } catch (const PyErrorPending&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
            PyErr_Clear();
            return 0;
        }
    }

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

    const char* unit_;
    Ref stream_;
    std::size_t columns_ = 0;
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

    const bool packets = process().probe_packets;
    PyObject* entries = packets ? k.packet_entries.get() : k.probe_entries.get();
    const scan::Keys& keys = packets ? scan::packet_keys : scan::frame_keys;
    const std::string tool = platform::probe_tool();
    Ref tool_text = check(PyUnicode_DecodeFSDefault(tool.c_str()));
    store(k.ffprobe_args.get(),
          check(PyUnicode_FromFormat("%U %U %U %U %U \"%U\" %U %U", tool_text.get(),
                                     k.select_streams_flag.get(), k.first_video_stream.get(),
                                     k.show_streams_flag.get(), k.input_flag.get(), video.get(),
                                     k.show_entries_flag.get(), entries))
              .get());
    print_one(lookup(k.ffprobe_args.get()).get());

    if (const std::string missing = platform::probe_tool_missing(tool, std::getenv("PATH")); !missing.empty()) {
        Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                missing.c_str(), tool_text.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        fail();
    }
    Ref command = check(PyList_New(0));
    for (PyObject* word : {tool_text.get(), k.select_streams_flag.get(), k.first_video_stream.get(),
                           k.show_streams_flag.get(), k.input_flag.get(), video.get(),
                           k.show_entries_flag.get(), entries})
        append(command.get(), word);
    Ref subprocess = lookup(k.subprocess.get());
    Ref pipe = attr(subprocess.get(), k.PIPE.get());
    Ref child = call_kw(attr(subprocess.get(), k.Popen.get()).get(),
                        {command.get(), pipe.get(), pipe.get(), k.utf8_text.get()},
                        k.kw_popen.get());
    store(k.ffprobe.get(), child.get());

    ChildRun run(child.get(), keys);
    FrameLists lists(keys, packets);
    scan::FrameScanner scanner(lists, keys);
    ProgressLine progress(packets ? "packet" : "frame");
    scan::TextDecoder decoder;
    Block chunk;
    while (run.output().next(chunk)) {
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
    run.finish(scanner.frames() == 0);
}

}  // namespace velgrin
