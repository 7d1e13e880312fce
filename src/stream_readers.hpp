// The readers of the probe tool's two output streams, each on a thread of
// its own: the output read in chunks and pre-scanned, the error stream
// drained to its tail. Used by the child run only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame_scan.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "platform.hpp"

namespace velgrin {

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
inline void join_released(std::thread& thread) noexcept {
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

    // What the tool said, for a message: its first error lines, up to three
    // (where a file that cannot be read says why: "moov atom not found"),
    // and its last line that is not blank (what it gave up on), joined by
    // " / ". Not error lines: the banner of its version and build, and what
    // it tells of an input it read (indented, after "Input #0"). A line is
    // kept to 300 bytes, and the address in its context ("[mov,mp4 @
    // 0x55d0c8]") is left out, so that two runs say the same. Only valid
    // after join().
    std::string said() const {
        failure_.raise_if_any();
        std::vector<std::string> lines;
        std::string_view head = head_;
        if (head_cut_) head = head.substr(0, head.find_last_of("\r\n") + 1);  // no line cut off
        while (!head.empty() && lines.size() < 3) {
            const std::size_t end = std::min(head.find_first_of("\r\n"), head.size());
            const std::string_view line = head.substr(0, end);
            head.remove_prefix(std::min(end + 1, head.size()));
            if (is_error_line(line)) lines.push_back(shown(line));
        }
        std::string_view text = tail_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        const std::size_t start = text.find_last_of("\r\n");
        const std::string last = shown(start == std::string_view::npos ? text : text.substr(start + 1));
        if (!last.empty() && std::find(lines.begin(), lines.end(), last) == lines.end()) lines.push_back(last);
        std::string joined;
        for (const std::string& line : lines) joined += (joined.empty() ? "" : " / ") + line;
        return joined;
    }

private:
    static constexpr std::size_t keep = 8192;

    static bool is_error_line(std::string_view line) {
        return !line.empty() && line.front() != ' ' && line.front() != '\t' && !line.starts_with("ffprobe version") &&
               !line.starts_with("Input #");
    }

    static std::string shown(std::string_view line) {
        std::string text(line.substr(0, 300));
        const std::size_t at = text.find(" @ 0x");
        const std::size_t close = text.find(']');
        if (text.starts_with('[') && at != std::string::npos && close != std::string::npos && at < close)
            text.erase(at, close - at);
        return text;
    }
    // After the stop signal, a writer that never stops is not read forever.
    static constexpr int reads_after_stop = 64;

    void drain(platform::PipeEnd pipe) noexcept {
        try {
            char buffer[65536];
            for (int after_stop = 0; after_stop < reads_after_stop;) {
                const long n = platform::read_some(pipe, buffer, sizeof buffer, stop_);
                if (n <= 0) return;
                if (head_.size() < keep) {
                    head_.append(buffer, std::min(static_cast<std::size_t>(n), keep - head_.size()));
                    head_cut_ = head_.size() == keep;
                }
                tail_.append(buffer, static_cast<std::size_t>(n));
                if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
                if (stop_.raised()) ++after_stop;
            }
        } catch (...) {
            failure_.record();
        }
    }

    const platform::StopSignal& stop_;
    std::string head_, tail_;  // the first bytes and the last
    bool head_cut_ = false;    // the first bytes are not all there were
    ThreadFailure failure_;
    std::thread thread_;
};

// Reads the child's standard output on a thread of its own and pre-scans
// each plain chunk there, so that the read and most of the scan overlap the
// making of the list items. Chunks wait in a queue bounded by the bytes it
// holds; the thread ends at the end of the output, or once the stop signal
// is raised.
class OutputReader {
    using Block = scan::Block;

public:
    OutputReader(platform::PipeEnd pipe, const platform::StopSignal& stop, const scan::Keys& keys)
        : stop_(stop), keys_(keys), widened_(pipe) {
        spare_.reserve(spare_chunks);  // so that giving a chunk back never allocates
        thread_ = std::thread([this, pipe] { run(pipe); });
    }
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { join(); }

    // The next chunk into `out`; false at the end of the output (see
    // ChildRun::next).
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
            stopping_.store(true, std::memory_order_relaxed);
        } catch (...) {
        }
        space_.notify_all();
        join_released(thread_);
    }

private:
    static constexpr std::size_t chunk_bytes = 1 << 16;
    // The output of a long packet probe read while numpy and Matplotlib
    // load, or of a tool that runs beside another file of a batch: the tool
    // waits for us only once the queue holds this much.
    static constexpr std::size_t queue_bytes = std::size_t{32} << 20;
    // Chunks kept for later reads once the importing thread is done with
    // them.
    static constexpr std::size_t spare_chunks = 4;
    static constexpr std::chrono::milliseconds signal_check{40};
    static constexpr std::chrono::milliseconds gather_pause{20};
    static constexpr std::chrono::microseconds fast_pause{1000};
    // A pause after a short read of fast output lets this much gather in
    // the pipe, a quarter of what it holds: the tool's pace may well
    // quadruple before it waits for us.
    static constexpr double gathered_bytes = static_cast<double>(platform::pipe_bytes / 4);
    // Pauses up to this long are plain sleeps; longer ones end at once
    // when the reader is to stop.
    static constexpr std::chrono::microseconds longest_sleep{2000};
    // Below this rate a pause gathers at most 2 KB, which fits in any pipe
    // (64 KiB on Linux, 4 KiB at the least on Windows): the tool never waits
    // for us. A probe writes some 20 KB a second.
    static constexpr double slow_bytes_per_second = 1e5;
    // A chunk with less room than this is sealed: the tool writes 4 KiB at
    // the most at a time.
    static constexpr std::size_t room_for_a_write = 4096;
    // Chunks pre-scanned ahead of the importing thread.
    static constexpr std::size_t scanned_ahead = 4;

    enum class Wait : std::uint8_t { chunk, end, timeout, failed };

    Wait wait_for_chunk(Block& out) noexcept {
        try {
            std::unique_lock lock(mutex_);
            consumer_started_.store(true, std::memory_order_relaxed);
            if (queue_.empty() && !done_) {
                // The reader wakes this thread only when it waits here.
                consumer_waiting_ = true;
                ready_.wait_for(lock, signal_check, [this] { return !queue_.empty() || done_; });
                consumer_waiting_ = false;
            }
            if (!queue_.empty()) {
                if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(out));  // its buffers serve a later read
                out = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= held_bytes(out);
                queued_chunks_.store(queue_.size(), std::memory_order_relaxed);
                if (reader_waiting_) space_.notify_one();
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

    // What a queued chunk holds in memory.
    static std::size_t held_bytes(const Block& chunk) noexcept {
        return chunk.bytes.capacity() + chunk.values.capacity() * sizeof(scan::ScannedValue);
    }

    // Reads into one chunk until it is sealed and queued: when the queue is
    // empty (the importing thread waits for output, or soon will), when
    // the chunk has no room for another write, when the output ends, or when
    // what it holds has waited `gather_pause` for more. The probe tool writes
    // a record at a time (89 bytes a packet): while the importing thread is
    // busy (numpy loading, another file of a batch) the records gather into
    // full chunks, so that the queue holds the whole output of a long probe
    // and the tool never waits for us; when it keeps up, each read goes out
    // at once, as it comes. A short chunk sealed while the queue waits (a
    // slow tool, its records far apart) joins the queue's last chunk when
    // that has room: the queue then holds full chunks, whatever the pace.
    //
    // The reads land in one buffer of this thread's, and a sealed chunk
    // takes a copy of its bytes: a chunk's buffer is never cleared for a
    // read, and one that went out short holds only its own bytes. The
    // mutex is taken once a read, to queue a sealed chunk and take a spare
    // one; the seal decision reads the queue's length as last published.
    void read_all(platform::PipeEnd pipe) {
        auto last_read = std::chrono::steady_clock::now();
        const std::unique_ptr<char[]> buffer(new char[chunk_bytes]);
        std::size_t filled = 0;
        Block chunk;
        for (;;) {
            // What the buffer holds goes out once it has waited long enough.
            const bool waited_out =
                filled > 0 && !platform::readable_within(pipe, static_cast<int>(gather_pause.count()), stop_);
            const long n = waited_out ? 0 : platform::read_some(pipe, buffer.get() + filled, chunk_bytes - filled, stop_);
            const int error = n == platform::read_failed ? platform::last_error() : 0;
            const bool ended = !waited_out && n <= 0;
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> since_last = now - last_read;
            if (n > 0) {
                last_read = now;
                filled += static_cast<std::size_t>(n);
            }
            const std::size_t queued = queued_chunks_.load(std::memory_order_relaxed);
            const bool seal = ended || waited_out || queued == 0 || stopping_.load(std::memory_order_relaxed) ||
                              chunk_bytes - filled < room_for_a_write;
            // Chunks are pre-scanned here once the importing thread reads
            // this output, and until then only the first few: the values of
            // a pre-scan take more room than the text they come from, and a
            // long queue read ahead (a whole probe's output, read while numpy
            // loads or while a batch charts another file) would hold them all
            // at once. The importing thread scans the others itself.
            const bool scan_here = consumer_started_.load(std::memory_order_relaxed) || queued < scanned_ahead;
            bool made = false;  // `chunk` holds the bytes, to be queued
            if (seal && filled > 0) {
                const std::string_view bytes(buffer.get(), filled);
                made = !(queued > 0 && joined_to_last(bytes, scan_here));
                if (made) {
                    chunk.reset();
                    // A short chunk keeps only its own bytes: queued chunks
                    // of tools read ahead would otherwise hold 64 KiB each.
                    if (filled < chunk_bytes / 4 && chunk.bytes.capacity() > 2 * filled)
                        chunk.bytes = std::string(bytes);
                    else
                        chunk.bytes.assign(bytes);
                    if (scan_here) scan::prescan(chunk, keys_);
                }
                filled = 0;
            }
            std::unique_lock lock(mutex_);
            if (made) {
                if (!push(lock, std::move(chunk))) return;
                chunk = Block();
                if (!spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (seal) {
                if (ended) {
                    done_ = true;
                    error_ = error;
                    ready_.notify_all();
                    return;
                }
            }
            if (stopping_) continue;
            // The tool writes a record at a time. Read at every write, each
            // one would wake this thread (and often the importing thread),
            // and every write would cost the tool a wake-up in the kernel: a
            // short pause after a short read lets the output gather in the
            // pipe instead. Slow output (a tool that decodes as it goes,
            // some 20 KB a second) gathers for `gather_pause` (measured on a
            // real probe of a 2-minute clip: a quarter of the context
            // switches, our own processor time down by two thirds, and the
            // tool's system time back to that of writing to /dev/null); a
            // status line wants at most ten updates a second. Fast output in
            // short writes (a packet probe: 5 to 20 MB a second in records
            // of 89 bytes) gathers for as long as a quarter of the pipe
            // takes to fill at the pace of the last read, at least
            // `fast_pause` and at most `gather_pause`: on a busy machine,
            // where the tool writes slower, this thread wakes less often
            // too. Measured on a 10-hour packet probe: some 13,000 reads at
            // 1 ms, 5,000 so.
            const bool short_read = n > 0 && static_cast<std::size_t>(n) < chunk_bytes / 4;
            if (!short_read) continue;
            const double bytes_per_second = static_cast<double>(n) / std::max(since_last.count(), 1e-6);
            const auto pause =
                bytes_per_second < slow_bytes_per_second
                    ? std::chrono::duration_cast<std::chrono::microseconds>(gather_pause)
                    : std::clamp(std::chrono::microseconds(static_cast<long long>(1e6 * gathered_bytes / bytes_per_second)),
                                 fast_pause, std::chrono::duration_cast<std::chrono::microseconds>(gather_pause));
            if (pause > longest_sleep) {
                space_.wait_for(lock, pause, [this] { return stopping_.load(); });
            } else {
                lock.unlock();
                std::this_thread::sleep_for(pause);
            }
        }
    }

    // Queues a chunk once the queue has room for it; false when the reader
    // is to stop instead. The importing thread is woken only when it waits.
    bool push(std::unique_lock<std::mutex>& lock, Block chunk) {
        if (queued_bytes_ >= queue_bytes && !stopping_) {
            reader_waiting_ = true;
            space_.wait(lock, [this] { return queued_bytes_ < queue_bytes || stopping_.load(); });
            reader_waiting_ = false;
        }
        if (stopping_) return false;
        queued_bytes_ += held_bytes(chunk);
        queue_.push_back(std::move(chunk));
        queued_chunks_.store(queue_.size(), std::memory_order_relaxed);
        if (consumer_waiting_) ready_.notify_one();
        return true;
    }

    // Appends a sealed chunk's bytes to the queue's last chunk when the
    // importing thread has not taken that yet and it has room; the joined
    // chunk is pre-scanned again (`scan`) or left to the importing thread.
    // The last chunk's bytes may be those of a pre-scan, its \r of \r\n
    // taken out; a chunk is plain only when it ends with no lone \r, so the
    // text of the joined bytes is still that of the two chunks.
    bool joined_to_last(std::string_view bytes, bool scan) {
        Block last;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || queue_.back().bytes.size() + bytes.size() > chunk_bytes) return false;
            last = std::move(queue_.back());
            queue_.pop_back();
            queued_bytes_ -= held_bytes(last);
            queued_chunks_.store(queue_.size(), std::memory_order_relaxed);
        }
        last.reset();
        last.bytes.append(bytes);
        if (scan) scan::prescan(last, keys_);
        std::unique_lock lock(mutex_);
        push(lock, std::move(last));  // dropped when the reader is to stop: nothing more is read then
        return true;
    }

    const platform::StopSignal& stop_;
    const scan::Keys keys_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Block> queue_;
    std::size_t queued_bytes_ = 0;  // held_bytes of the chunks in queue_
    std::vector<Block> spare_;
    bool done_ = false;
    bool consumer_waiting_ = false;  // the importing thread waits on `ready_`
    bool reader_waiting_ = false;    // the reader waits on `space_`
    // What the reader reads without the mutex, each set under it (so that
    // the waits on the two conditions see it too): the count of queued
    // chunks, whether the reader is to stop, and whether the importing
    // thread reads this output.
    std::atomic<std::size_t> queued_chunks_{0};
    std::atomic<bool> stopping_{false}, consumer_started_{false};
    int error_ = 0;
    ThreadFailure failure_;
    platform::WidenedPipe widened_;  // given back once the thread has ended
    std::thread thread_;
};


}  // namespace velgrin
