// The packets of one stream of a video, read in-process with FFmpeg's
// libavformat on a thread of their own; plain C++, no interpreter object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velgrin::native {

// Whether this build has the reader (it was built with FFmpeg's libraries).
bool available();

// "libavformat 59.27.100": the library the reads run on, as loaded.
std::string library_text();

// The float that the probe tool's text of a time converts to: the tool
// prints the stamp times the time base (num/den) with printf's %f, six
// decimals, and that text is read back.
double tool_seconds(std::int64_t stamp, int num, int den);

// One packet as the probe tool lists it: each time is the float that the
// tool's text of it converts to, and is unset when the tool says N/A (a
// duration of 0 included). `flags` is the tool's text of the flags: K or _,
// D or _, C or _.
struct Packet {
    double time, decode_time, duration;
    std::int32_t size;
    bool has_time : 1, has_decode_time : 1, has_duration : 1;
    char flags[3];
};
static_assert(sizeof(Packet) <= 32, "a long read waits in memory as packets");

// Why a read ended before the file's end.
struct ReadError {
    enum class Kind : std::uint8_t {
        none,     // it was read to its end (a file without the stream included)
        library,  // the library could not read it: `text` is its reason
        memory,   // the reader ran out of memory
        other,    // the reader failed otherwise: `text` says how
    } kind = Kind::none;
    std::string text;
};

class NativeRead {
public:
    // Starts reading the packets of the stream that `stream` (a stream
    // specifier such as v:0) names in the file at `path` (bytes as the
    // library takes a file name).
    static std::unique_ptr<NativeRead> start(std::string path, std::string stream);
    NativeRead(const NativeRead&) = delete;
    NativeRead& operator=(const NativeRead&) = delete;
    // Stops the read, if it still runs, and waits for its thread (at most
    // a second).
    ~NativeRead();

    // Waits at most `wait` for packets: true when `out` then holds the next
    // ones (moved out, in the file's order) or the read has ended (`out`
    // empty).
    bool next(std::vector<Packet>& out, std::chrono::milliseconds wait);
    // Why the read ended, once it has.
    ReadError error() const;

    struct State;

private:
    explicit NativeRead(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace velgrin::native
