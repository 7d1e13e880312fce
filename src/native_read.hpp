// The packets of one stream of a video, read in-process with FFmpeg's
// libavformat on a thread of their own; plain C++, no interpreter object.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.hpp"
#include "stream_fields.hpp"

namespace velgrin::native {

// Whether this build has the reader (it was built with FFmpeg's libraries).
bool available();

// Whether FFmpeg's libraries load, with every function the reader uses
// (loading them when first asked).
bool libraries_load();

// "libavformat 59.27.100": the library the reads run on, its version as it
// gives it itself; the file's name ("libavformat.so.59") when it did not
// load.
std::string library_text();

// The float that the probe tool's text of a time converts to: the tool
// prints the stamp times the time base (num/den) with printf's %f, six
// decimals, and that text is read back.
double tool_seconds(std::int64_t stamp, int num, int den);

// One packet as the packet probe keeps it. `time` is the float that the
// tool's text of its presentation time converts to, else that of its decode
// time, else the previous packet's time plus that packet's duration (0 when
// the tool says N/A), as the probe's records give them. `flags` is the
// tool's text of the flags: K or _, D or _, C or _. `picture`, when the
// read was asked for picture types and the codec's parser gives one, is
// its letter as the frame probe names it (I, P, B, ...), else 0. A read of
// every stream (which reads no types) gives instead the index of the
// packet's stream, every_stream_beyond for an index past it.
struct Packet {
    double time;
    std::int32_t size;
    char flags[3];
    union {
        char picture;
        std::uint8_t stream;
    };
};
inline constexpr std::uint8_t every_stream_beyond = 255;
// The stream specifier of a read of every stream.
inline constexpr const char* every_stream = "all";
// A read waits in memory as packets until the importing thread takes them.
static_assert(sizeof(Packet) <= 16, "a packet is held in 16 bytes");

// Packets handed over at once. The reader's thread fills them and the
// importing thread frees them, as it makes the lists: in pages of their own,
// so that each is given back to the system as it is freed, and the lists
// grow where the packets were.
using PacketChunk = std::vector<Packet, platform::PageAllocator<Packet>>;

// How far a read has come: the packets read and the last one's time; and
// the stream's length as the container gives it, as the tool writes it
// (NaN until the file is open, or when it gives none).
struct ReadProgress {
    std::size_t packets = 0;
    double reached = 0.0;
    double stream_length = NAN;
};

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
    // specifier such as v:0, or every_stream) names in the file at `path` (bytes as the
    // library takes a file name); with `picture_types`, each packet's
    // picture type too.
    // With `facts`, the streams' parameters are searched for as the probe
    // tool searches (which decodes a few frames), so that facts() holds
    // what the tool prints: a profile, the container's bit rate.
    static std::unique_ptr<NativeRead> start(std::string path, std::string stream, bool picture_types,
                                             bool facts = false);
    NativeRead(const NativeRead&) = delete;
    NativeRead& operator=(const NativeRead&) = delete;
    // Stops the read, if it still runs, and waits for its thread (at most
    // a second).
    ~NativeRead();

    // Waits at most `wait` for the next packets: true when `out` then holds
    // them (moved out, in the file's order, as soon as they are read), or
    // the read is over and none are left (`out` empty). From the first
    // call on, the read no longer waits for room in its queue.
    bool next(PacketChunk& out, std::chrono::milliseconds wait);
    ReadProgress progress() const;
    // Why the read ended, once it has.
    ReadError error() const;
    // The fields of the file's streams (those read: the one, or every
    // stream) and of the file, as the probe tool prints them; once the
    // read has ended.
    FileFacts facts() const;

    struct State;

private:
    explicit NativeRead(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace velgrin::native
