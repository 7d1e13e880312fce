// The readers of the probe tool's two output streams.
#include "stream_readers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "interpreter.hpp"

namespace velgrin {

using scan::Block;

void ThreadFailure::record() noexcept {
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

void ThreadFailure::raise_if_any() const {
    if (kind == Kind::memory) {
        PyErr_NoMemory();
        fail();
    }
    if (kind == Kind::other) raise_text(PyExc_RuntimeError, std::string("reading the probe tool's output failed: ") + what);
}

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

std::string StderrTail::said() const {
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

bool StderrTail::is_error_line(std::string_view line) {
    return !line.empty() && line.front() != ' ' && line.front() != '\t' && !line.starts_with("ffprobe version") &&
           !line.starts_with("Input #");
}

std::string StderrTail::shown(std::string_view line) {
    std::string text(line.substr(0, 300));
    const std::size_t at = text.find(" @ 0x");
    const std::size_t close = text.find(']');
    if (text.starts_with('[') && at != std::string::npos && close != std::string::npos && at < close)
        text.erase(at, close - at);
    return text;
}

void StderrTail::drain(platform::PipeEnd pipe) noexcept {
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

OutputReader::OutputReader(platform::PipeEnd pipe, const platform::StopSignal& stop, const scan::Keys& keys)
    : stop_(stop), keys_(keys), widened_(pipe) {
    spare_.reserve(spare_chunks);  // so that giving a chunk back never allocates
    thread_ = std::thread([this, pipe] { run(pipe); });
}

bool OutputReader::next(scan::Block& out) {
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

void OutputReader::join() noexcept {
    try {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
    } catch (...) {
    }
    space_.notify_all();
    join_released(thread_);
}

OutputReader::Wait OutputReader::wait_for_chunk(scan::Block& out) noexcept {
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

void OutputReader::run(platform::PipeEnd pipe) noexcept {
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

std::size_t OutputReader::held_bytes(const scan::Block& chunk) noexcept {
    return chunk.bytes.capacity() + chunk.values.capacity() * sizeof(scan::ScannedValue);
}

void OutputReader::read_all(platform::PipeEnd pipe) {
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
            made = sealed(std::string_view(buffer.get(), filled), queued, scan_here, chunk);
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
        pause_after(n, since_last.count(), lock);
    }
}

void OutputReader::pause_after(long n, double since_last, std::unique_lock<std::mutex>& lock) {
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
    if (!short_read) return;
    const double bytes_per_second = static_cast<double>(n) / std::max(since_last, 1e-6);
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

bool OutputReader::sealed(std::string_view bytes, std::size_t queued, bool scan_here, Block& chunk) {
    if (queued > 0 && joined_to_last(bytes, scan_here)) return false;
    chunk.reset();
    // A short chunk keeps only its own bytes: queued chunks of tools read
    // ahead would otherwise hold 64 KiB each.
    if (bytes.size() < chunk_bytes / 4 && chunk.bytes.capacity() > 2 * bytes.size())
        chunk.bytes = std::string(bytes);
    else
        chunk.bytes.assign(bytes);
    if (scan_here) scan::prescan(chunk, keys_);
    return true;
}

bool OutputReader::push(std::unique_lock<std::mutex>& lock, scan::Block chunk) {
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

bool OutputReader::joined_to_last(std::string_view bytes, bool scan) {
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

}  // namespace velgrin
