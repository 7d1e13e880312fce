// The readers of the probe tool's two output streams, each on a thread of
// its own: the output read in chunks and pre-scanned, the error stream
// drained to its tail. Used by the child run only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame_scan.hpp"
#include "platform.hpp"

namespace velgrin {

// What a helper thread could not do. A thread never lets an exception
// escape (that would end the interpreter): it records the failure here, and
// the importing thread raises it.
struct ThreadFailure {
    enum class Kind : std::uint8_t { none, memory, other } kind = Kind::none;
    char what[160] = {};

    // Called in a catch block: the exception being handled.
    void record() noexcept;
    void raise_if_any() const;
};

// Joins a helper thread with the interpreter lock released (the threads never
// take it, but the importing thread must not hold it while it waits). Only
// called once the thread is sure to end.
void join_released(std::thread& thread) noexcept;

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
    std::string said() const;

private:
    static constexpr std::size_t keep = 8192;

    static bool is_error_line(std::string_view line);

    static std::string shown(std::string_view line);
    // After the stop signal, a writer that never stops is not read forever.
    static constexpr int reads_after_stop = 64;

    void drain(platform::PipeEnd pipe) noexcept;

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
    OutputReader(platform::PipeEnd pipe, const platform::StopSignal& stop, const scan::Keys& keys);
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { join(); }

    // The next chunk into `out`; false at the end of the output (see
    // ChildRun::next).
    bool next(Block& out);

    // The caller raises the stop signal first (or the output has ended).
    void join() noexcept;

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

    Wait wait_for_chunk(Block& out) noexcept;

    void run(platform::PipeEnd pipe) noexcept;

    // What a queued chunk holds in memory.
    static std::size_t held_bytes(const Block& chunk) noexcept;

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
    void read_all(platform::PipeEnd pipe);
    // The bytes read since the last seal, sealed: joined to the queue's last
    // chunk, or made `chunk` (true), to be queued.
    bool sealed(std::string_view bytes, std::size_t queued, bool scan_here, Block& chunk);
    // The pause after a read of `n` bytes, `since_last` seconds after the
    // one before (see read_all); `lock` holds the mutex, and may be let go.
    void pause_after(long n, double since_last, std::unique_lock<std::mutex>& lock);

    // Queues a chunk once the queue has room for it; false when the reader
    // is to stop instead. The importing thread is woken only when it waits.
    bool push(std::unique_lock<std::mutex>& lock, Block chunk);

    // Appends a sealed chunk's bytes to the queue's last chunk when the
    // importing thread has not taken that yet and it has room; the joined
    // chunk is pre-scanned again (`scan`) or left to the importing thread.
    // The last chunk's bytes may be those of a pre-scan, its \r of \r\n
    // taken out; a chunk is plain only when it ends with no lone \r, so the
    // text of the joined bytes is still that of the two chunks.
    bool joined_to_last(std::string_view bytes, bool scan);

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
