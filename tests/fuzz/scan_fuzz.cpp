// Differential fuzz target for the frame scan: arbitrary bytes, cut into
// blocks at points taken from the input, go through the scan as the probe
// run drives it, and what the scan reports is compared with a plain reading
// of the same bytes written here, line by line by the same rules. Stops at
// the first difference.
//
// Input layout: byte 0 gives the number of cut lengths that follow (0-7,
// its low three bits) and the keys (its high bit: the packet records', read
// only at the start of a line; the bit below it: with the type key; the bit
// below that: with the stream and file facts; the next: with each packet's
// stream as well, when every stream is read), each cut length one byte (a
// block of 1-256 bytes); the lengths repeat over the rest, which is the
// tool's output. With no cut lengths the output is one block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame_scan.hpp"
#include "stream_fields.hpp"

namespace {

using velgrin::scan::Key;

// One thing the scan hands over: a value, or a match it asked to convert.
struct Event {
    bool converted;  // a convert() call; otherwise an add()
    Key key;
    std::uint64_t bits;  // the value, compared bit for bit (NaN and -0.0 included)
    std::string match, line;

    bool operator==(const Event&) const = default;
};

// What a conversion by the interpreter gives, stood in for by a value that
// depends on the match, so that a match handed to the wrong list shows.
double stand_in_conversion(std::string_view match) {
    return static_cast<double>(match.size()) + 0.25;
}

std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

class Recorder final : public velgrin::scan::FrameSink {
public:
    void add(Key key, double value) override { events.push_back({false, key, bits_of(value), {}, {}}); }
    double convert(Key key, std::string_view match, std::string_view line) override {
        events.push_back({true, key, 0, std::string(match), std::string(line)});
        return stand_in_conversion(match);
    }
    void add_type(std::string_view text) override { events.push_back({false, Key::type, 0, std::string(text), {}}); }
    void add_fact(std::size_t which, std::string_view text) override {
        events.push_back({false, Key::none, which, std::string(text), {}});
    }
    std::vector<Event> events;
};

struct Reading {
    std::vector<Event> events;
    bool not_utf8 = false;
    std::size_t failed_at = 0;  // where the block the scan could not decode starts
    std::size_t last_decoded = 0;  // where the block decoded before it starts
    std::optional<std::string> line, each;
};

// The keys, written here rather than taken from the scan's header, so that
// a key mistyped there shows as a difference.
struct PlainKeys {
    bool anchored;
    std::vector<std::pair<Key, std::string_view>> keys;  // in the order a line's matches are handed over
    // Read only at the start of a line, before the keys above; the first
    // that starts it is the line's one fact, and on a packet record's line
    // nothing else is read.
    std::vector<std::string_view> facts = {};
};
const std::vector<std::string_view> plain_facts{"index=",        "codec_type=",     "codec_name=", "profile=",
                                                "width=",        "height=",         "r_frame_rate=",
                                                "avg_frame_rate=", "bit_rate=",     "duration=",
                                                "TAG:BPS=",      "TAG:BPS-eng="};
const PlainKeys plain_frame_keys{false, {{Key::time, "pts_time="}, {Key::size, "pkt_size="}}};
const PlainKeys plain_packet_keys{
    true, {{Key::time, "pts_time="}, {Key::size, "size="}, {Key::decode_time, "dts_time="}, {Key::duration, "duration_time="}}};
const PlainKeys plain_typed_frame_keys{false, {{Key::time, "pts_time="}, {Key::size, "pkt_size="}, {Key::type, "pict_type="}}};
const PlainKeys plain_typed_packet_keys{true,
                                        {{Key::time, "pts_time="},
                                         {Key::size, "size="},
                                         {Key::decode_time, "dts_time="},
                                         {Key::duration, "duration_time="},
                                         {Key::type, "flags="}}};
const PlainKeys plain_frame_keys_with_facts{false, plain_frame_keys.keys, plain_facts};
const PlainKeys plain_typed_frame_keys_with_facts{false, plain_typed_frame_keys.keys, plain_facts};
const PlainKeys plain_packet_keys_with_facts{true, plain_typed_packet_keys.keys, plain_facts};
const PlainKeys plain_every_stream_keys{true,
                                        {{Key::time, "pts_time="},
                                         {Key::size, "size="},
                                         {Key::decode_time, "dts_time="},
                                         {Key::duration, "duration_time="},
                                         {Key::type, "flags="},
                                         {Key::stream, "stream_index="}},
                                        plain_facts};

// The scan's own key sets with the facts, as the probe stage makes them.
namespace scan = velgrin::scan;
constexpr std::span<const std::string_view> facts{velgrin::fact::keys};
constexpr scan::Keys frame_keys_with_facts{"pts_time=", "pkt_size=", false, {}, {}, {}, {}, facts};
constexpr scan::Keys typed_frame_keys_with_facts{"pts_time=", "pkt_size=", false, {}, {}, "pict_type=", {}, facts};
constexpr scan::Keys packet_keys_with_facts{"pts_time=", "size=", true, "dts_time=", "duration_time=", "flags=", {},
                                            facts};
constexpr scan::Keys every_stream_keys{"pts_time=", "size=",  true, "dts_time=", "duration_time=",
                                       "flags=",    "stream_index=", facts};

// --- the scan, as the probe run drives it -----------------------------------

Reading scan_blocks(const std::vector<std::string_view>& blocks, const velgrin::scan::Keys& keys,
                    bool use_prescan) {
    Recorder recorder;
    velgrin::scan::FrameScanner scanner(recorder, keys);
    velgrin::scan::TextDecoder decoder;
    Reading out;
    auto feed = [&](velgrin::scan::Block& block, bool final) {
        if (!final && use_prescan) velgrin::scan::prescan(block, keys);
        if (!final && decoder.passes_through(block)) {
            scanner.feed(block.bytes, &block);
            return true;
        }
        const auto text = decoder.decode(block.bytes, final);
        if (!text) return false;
        scanner.feed(*text);
        return true;
    };
    std::size_t start = 0;
    for (std::string_view piece : blocks) {
        velgrin::scan::Block block;
        block.bytes.assign(piece);
        if (!feed(block, false)) {
            out.not_utf8 = true;
            out.failed_at = start;
            out.events = std::move(recorder.events);
            return out;
        }
        out.last_decoded = start;
        start += piece.size();
    }
    velgrin::scan::Block last;
    if (!feed(last, true)) {
        out.not_utf8 = true;
        out.failed_at = start;
        out.events = std::move(recorder.events);
        return out;
    }
    scanner.finish();
    out.events = std::move(recorder.events);
    out.line = scanner.last_line();
    out.each = scanner.last_each();
    return out;
}

// --- the plain reading --------------------------------------------------------

// Decodes code point by code point; the length of the longest start that is
// well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
std::size_t well_formed_length(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        std::size_t count;
        std::uint32_t code;
        if (lead < 0x80) count = 1, code = lead;
        else if ((lead & 0xE0) == 0xC0) count = 2, code = lead & 0x1Fu;
        else if ((lead & 0xF0) == 0xE0) count = 3, code = lead & 0x0Fu;
        else if ((lead & 0xF8) == 0xF0) count = 4, code = lead & 0x07u;
        else return pos;
        if (pos + count > bytes.size()) return pos;
        for (std::size_t k = 1; k < count; ++k) {
            const auto c = static_cast<unsigned char>(bytes[pos + k]);
            if ((c & 0xC0) != 0x80) return pos;
            code = code << 6 | (c & 0x3Fu);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[count] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return pos;
        pos += count;
    }
    return pos;
}

std::string universal_line_ends(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '\r') {
            out.push_back(text[pos]);
            continue;
        }
        out.push_back('\n');
        if (pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    }
    return out;
}

// All matches of "(?<=KEY).*" in a line's text, by the regular-expression
// engine's rules: a match may start wherever KEY ends, runs to the end of
// the text, and an empty match may not follow an empty match at the same
// place.
std::vector<std::string> all_matches(const std::string& text, std::string_view key) {
    std::vector<std::string> found;
    std::size_t pos = 0;
    bool must_advance = false;
    while (pos <= text.size()) {
        const bool after_key = pos >= key.size() && text.compare(pos - key.size(), key.size(), key) == 0;
        if (after_key && !(must_advance && pos == text.size())) {
            found.push_back(text.substr(pos));
            must_advance = pos == text.size();
            pos = text.size();
            continue;
        }
        ++pos;
        must_advance = false;
    }
    return found;
}

// [sign] digits [. digits] or [sign] . digits, read with from_chars.
bool plain_number(const std::string& text, double& out) {
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
    std::size_t digits = 0, dots = 0;
    for (std::size_t pos = start; pos < text.size(); ++pos) {
        if (text[pos] >= '0' && text[pos] <= '9') ++digits;
        else if (text[pos] == '.' && dots == 0) ++dots;
        else return false;
    }
    if (digits == 0) return false;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, out, std::chars_format::fixed);
    if (error != std::errc() || end != last) return false;
    if (text[0] == '-') out = -out;
    return true;
}

// The lines of `text` in order, each with its line end (the last may have none).
Reading plain_lines(const std::string& text, const PlainKeys& keys);

Reading plain_reading(std::string_view bytes, const PlainKeys& keys, bool& not_utf8) {
    const std::size_t valid = well_formed_length(bytes);
    not_utf8 = valid < bytes.size();
    return plain_lines(universal_line_ends(bytes.substr(0, valid)), keys);
}

// What a scan stopped by bytes that are not UTF-8 has handed over: the
// whole lines of the blocks before the one it could not decode. Bytes held
// over there (a sequence cut by the block's end) end no line yet, nor does a
// \r that ends the text of the last block decoded (a \n may follow it); a
// \r before that block was settled as a line end when the block came.
Reading plain_reading_before(std::string_view bytes, std::size_t block_start, std::size_t last_decoded,
                             const PlainKeys& keys) {
    std::string_view before = bytes.substr(0, block_start);
    before = before.substr(0, well_formed_length(before));
    if (before.ends_with('\r') && before.size() - 1 >= last_decoded) before.remove_suffix(1);
    std::string text = universal_line_ends(before);
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return plain_lines(text, keys);
}

Reading plain_lines(const std::string& text, const PlainKeys& keys) {
    Reading out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        out.line = line;
        const std::string body = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
        bool fact = false;
        for (std::size_t which = 0; which < keys.facts.size() && !fact; ++which) {
            if (!body.starts_with(keys.facts[which])) continue;
            out.events.push_back({false, Key::none, which, body.substr(keys.facts[which].size()), {}});
            fact = true;
        }
        if (fact && keys.anchored) continue;
        for (auto [key, name] : keys.keys) {
            std::vector<std::string> matches;
            if (!keys.anchored)
                matches = all_matches(body, name);
            else if (body.starts_with(name))
                matches.push_back(body.substr(name.size()));
            for (const std::string& match : matches) {
                if (key == Key::type) {  // text as it stands; not the last match of the loop
                    out.events.push_back({false, key, 0, match, {}});
                    continue;
                }
                // A stream's index is no match the run keeps as the last.
                if (key != Key::stream) out.each = match;
                double value;
                if (!plain_number(match, value)) {
                    out.events.push_back({true, key, 0, match, line});
                    value = stand_in_conversion(match);
                }
                out.events.push_back({false, key, bits_of(value), {}, {}});
            }
        }
    }
    return out;
}

[[noreturn]] void differ(const char* what, std::string_view output) {
    std::fprintf(stderr, "the scan and the plain reading differ: %s (output of %zu bytes)\n", what,
                 output.size());
    std::abort();
}

void compare(const Reading& scanned, std::string_view output, const PlainKeys& keys) {
    bool not_utf8 = false;
    const Reading whole = plain_reading(output, keys, not_utf8);
    if (scanned.not_utf8 != not_utf8) differ("whether the output is UTF-8", output);
    if (not_utf8) {
        // The scan stops at the block it cannot decode, which must reach the
        // fault (a sequence may start up to three bytes before that block).
        const std::size_t fault = well_formed_length(output);
        if (scanned.failed_at > fault + 3) differ("the block where the fault was found", output);
        const Reading expected = plain_reading_before(output, scanned.failed_at, scanned.last_decoded, keys);
        if (scanned.events.size() != expected.events.size()) differ("the number of events before a fault", output);
        for (std::size_t i = 0; i < scanned.events.size(); ++i)
            if (!(scanned.events[i] == expected.events[i])) differ("an event before a fault", output);
        return;
    }
    const Reading& expected = whole;
    if (scanned.events.size() != expected.events.size()) differ("the number of events", output);
    for (std::size_t i = 0; i < scanned.events.size(); ++i)
        if (!(scanned.events[i] == expected.events[i])) differ("an event", output);
    if (scanned.line != expected.line) differ("the last line", output);
    if (scanned.each != expected.each) differ("the last match", output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cuts = data[0] % 8u;
    if (size < 1 + cuts) return 0;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < cuts; ++i) lengths.push_back(data[1 + i] + 1u);
    const std::string_view output(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

    std::vector<std::string_view> blocks;
    for (std::size_t pos = 0, i = 0; pos < output.size(); ++i) {
        const std::size_t length = lengths.empty() ? output.size() : lengths[i % lengths.size()];
        blocks.push_back(output.substr(pos, length));
        pos += length;
    }
    const bool packets = (data[0] & 0x80) != 0;
    const bool typed = (data[0] & 0x40) != 0;
    const bool with_facts = (data[0] & 0x20) != 0;
    const bool every_stream = (data[0] & 0x10) != 0;
    const scan::Keys* keys;
    const PlainKeys* plain;
    if (packets && every_stream) {
        keys = &every_stream_keys, plain = &plain_every_stream_keys;
    } else if (packets) {
        // With the facts, a packet run always asks for the flags.
        keys = with_facts ? &packet_keys_with_facts : typed ? &scan::typed_packet_keys : &scan::packet_keys;
        plain = with_facts ? &plain_packet_keys_with_facts : typed ? &plain_typed_packet_keys : &plain_packet_keys;
    } else if (with_facts) {
        keys = typed ? &typed_frame_keys_with_facts : &frame_keys_with_facts;
        plain = typed ? &plain_typed_frame_keys_with_facts : &plain_frame_keys_with_facts;
    } else {
        keys = typed ? &scan::typed_frame_keys : &scan::frame_keys;
        plain = typed ? &plain_typed_frame_keys : &plain_frame_keys;
    }
    compare(scan_blocks(blocks, *keys, true), output, *plain);
    compare(scan_blocks(blocks, *keys, false), output, *plain);
    return 0;
}
