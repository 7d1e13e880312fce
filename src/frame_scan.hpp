// The probe tool's output, bytes to text to frame times and sizes, in plain
// C++: no interpreter object is touched here, so that a unit test and a fuzz
// target can drive the scan alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velgrin::scan {

// The keys whose values are read: a time and a size on lines of their own.
// A frame record's key is found anywhere in a line (pkt_pts_time= holds
// pts_time=). A packet record's keys are found only at the start of a line,
// so that size= is never read out of buffer_size=, and a packet also gives
// its decode time and its duration, for the packets that have no
// presentation time. With frame types asked for, a record also gives its
// type as text: a frame's picture type, a packet's flags. With every stream
// read, a packet gives its stream's index, found as the packet keys are.
// Facts are the fields of the stream and file blocks the tool prints once
// ([STREAM], [FORMAT]): each found only at the start of a line, its text
// handed over by its place among `facts`.
struct Keys {
    std::string_view time, size;
    bool anchored = false;
    std::string_view decode_time = {}, duration = {};
    std::string_view type = {};
    std::string_view stream = {};
    std::span<const std::string_view> facts = {};
};
inline constexpr Keys frame_keys{"pts_time=", "pkt_size="};
inline constexpr Keys packet_keys{"pts_time=", "size=", true, "dts_time=", "duration_time="};
inline constexpr Keys typed_frame_keys{"pts_time=", "pkt_size=", false, {}, {}, "pict_type="};
inline constexpr Keys typed_packet_keys{"pts_time=", "size=", true, "dts_time=", "duration_time=", "flags="};

enum class Key : std::uint8_t { none, time, size, decode_time, duration, type, stream };

// The key's text among `keys` (empty for a key they do not have).
std::string_view key_text(const Keys& keys, Key key);

// The matches of KEY in one line's text (its line end left out). Found
// anywhere, they are those of the pattern "(?<=KEY).*": the rest of the line
// after the first KEY, followed by one empty match when that rest is not
// empty and the line ends with KEY itself. Anchored, the one match is the
// rest of a line that starts with KEY.
struct Matches {
    std::string_view rest;
    int count = 0;
};
Matches find_matches(std::string_view text, std::string_view key, bool anchored = false);

std::string_view without_line_end(std::string_view line);

// Plain decimal numbers ([sign] digits [. digits], or [sign] . digits) with
// the correctly rounded result the interpreter's conversion gives; false for
// any other text, which is the interpreter's to convert.
bool plain_decimal(std::string_view text, double& out);

// Where the scan hands over what it reads.
class FrameSink {
public:
    // A time (seconds), a size (bytes), or a packet's decode time or
    // duration (seconds), in the order of the output.
    virtual void add(Key key, double value) = 0;
    // A match of `key` that is not a plain decimal, found on `line` (with its
    // line end): its value as the interpreter's float conversion gives it.
    // May throw to end the scan.
    virtual double convert(Key key, std::string_view match, std::string_view line) = 0;
    // A type's text (the match of the type key), in the order of the output.
    virtual void add_type(std::string_view text) = 0;
    // The text after the fact key `which` (its place among the keys' facts).
    virtual void add_fact(std::size_t /*which*/, std::string_view /*text*/) {}

protected:
    ~FrameSink() = default;
};

// What one line of a run of whole lines gives: a value (or a type) whose
// match text is [begin, end) of the run, or (Key::none) a line [begin, end)
// that needs the general scan.
struct ScannedValue {
    double value;
    std::uint32_t begin, end;
    Key key;
};

// A block of the tool's output as it was read. When it is plain (ASCII
// whose every \r opens a \r\n, those \r then taken out of `bytes`, so that
// its text is its bytes), prescan() has also scanned its whole
// lines after the first line end, [lines_begin, lines_end), into `values`.
// A block is at most 4 GiB, so that offsets fit 32 bits.
struct Block {
    std::string bytes;
    bool plain = false;
    std::size_t lines_begin = 0, lines_end = 0;
    std::vector<ScannedValue> values;

    void reset() {
        plain = false;
        lines_begin = lines_end = 0;
        values.clear();
    }
};

// The scan of a block that needs no state from the blocks before it; safe on
// any thread.
void prescan(Block& block, const Keys& keys);

// Turns the raw bytes into the text a text-mode pipe gives: strict UTF-8 and
// universal line ends, \r\n and a lone \r both becoming \n, also when they
// are split between blocks.
class TextDecoder {
public:
    // Whether the text of a plain block is its bytes as they stand: nothing
    // held over from the block before changes its start.
    bool passes_through(const Block& block) const {
        return block.plain && incomplete_.empty() && !pending_cr_;
    }

    // The text of `bytes` (empty with `final` at the end of the output),
    // valid until the next call; nullopt when the bytes are not UTF-8, and
    // then `bytes` holds exactly the bytes that were being decoded (any held
    // over from the block before in front), for the caller's report.
    std::optional<std::string_view> decode(std::string& bytes, bool final);

private:
    std::string incomplete_, translated_;
    bool pending_cr_ = false;
};

// The length of the longest start of `bytes` made of whole, well-formed
// UTF-8 sequences. `invalid` tells whether what follows is ill-formed, rather
// than the start of a well-formed sequence cut off by the end.
std::size_t utf8_prefix(std::string_view bytes, bool& invalid);

// Scans the decoded output, block by block, with the result of reading it
// line by line: every line (up to and including its line end, or the end of
// the output) gives its time and size matches in order, to the sink.
class FrameScanner {
public:
    FrameScanner(FrameSink& sink, const Keys& keys) : sink_(sink), keys_(keys) {}

    // `pre`, when given, is the pre-scan of `text` (a plain block's bytes).
    void feed(std::string_view text, const Block* pre = nullptr);
    // Scans a last line without a line end.
    void finish();

    std::size_t frames() const { return frames_; }
    double last_time() const { return last_time_; }
    // The last line read (with its line end) and the last match handled, as
    // the line-by-line loop leaves them; valid after finish().
    const std::optional<std::string>& last_line() const { return last_line_; }
    const std::optional<std::string>& last_each() const { return last_each_; }

private:
    void replay(std::string_view lines, const std::vector<ScannedValue>& values);
    void scan_line(std::string_view line);
    double convert(Key key, std::string_view match, std::string_view line);
    void add_time(double value);
    void keep_views();

    FrameSink& sink_;
    const Keys keys_;
    std::vector<ScannedValue> scanned_;
    std::string carry_;
    std::optional<std::string_view> line_view_;
    std::string_view each_view_;
    bool each_is_set_ = false;
    std::optional<std::string> last_line_, last_each_;
    std::size_t frames_ = 0;
    double last_time_ = 0.0;
};

}  // namespace velgrin::scan
