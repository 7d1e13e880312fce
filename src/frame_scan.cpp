// The scan of the probe tool's output: UTF-8 and line ends, the pre-scan of
// plain blocks, and the line-by-line reading of frame times and sizes.
#include "frame_scan.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace velgrin::scan {

std::string_view key_text(const Keys& keys, Key key) {
    switch (key) {
        case Key::time: return keys.time;
        case Key::size: return keys.size;
        case Key::decode_time: return keys.decode_time;
        case Key::duration: return keys.duration;
        case Key::type: return keys.type;
        case Key::stream: return keys.stream;
        case Key::none: break;
    }
    return {};
}

Matches find_matches(std::string_view text, std::string_view key, bool anchored) {
    if (key.empty()) return {};
    if (anchored) {
        if (!text.starts_with(key)) return {};
        return {text.substr(key.size()), 1};
    }
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + key.size());
    const bool trailing_empty = !rest.empty() && text.ends_with(key);
    return {rest, trailing_empty ? 2 : 1};
}

std::string_view without_line_end(std::string_view line) {
    return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

namespace {

// Up to 15 significant digits and 22 decimals, the digits as an integer and
// the power of ten are both exact doubles, so one division rounds correctly;
// longer numbers go to from_chars, which rounds correctly too.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The common case of plain_decimal, fused with the search for the line end:
// when the text from `p` to the next line end is a plain decimal of up to 15
// digits, sets `out` and returns where the line ends; else returns null.
// Callers guarantee that a line end follows `p`.
const char* short_decimal_line(const char* p, double& out) {
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t value = 0;
    int digits = 0, decimals = 0;
    for (; is_digit(*p); ++p, ++digits) value = value * 10 + static_cast<unsigned>(*p - '0');
    if (*p == '.') {
        for (++p; is_digit(*p); ++p, ++digits, ++decimals)
            value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (*p != '\n' || digits == 0 || digits > 15) return nullptr;
    out = static_cast<double>(value) / powers_of_ten[decimals];
    if (negative) out = -out;
    return p;
}

// Whether the text just before `equals` (which is no earlier than `first`,
// the start of a line) is `key` without its '=', and when `anchored`, starts
// its line.
bool closes(const char* first, const char* equals, std::string_view key, bool anchored) {
    if (key.empty()) return false;
    const std::size_t stem = key.size() - 1;
    if (static_cast<std::size_t>(equals - first) < stem || std::memcmp(equals - stem, key.data(), stem) != 0)
        return false;
    const char* start = equals - stem;
    return !anchored || start == first || start[-1] == '\n';
}

constexpr Key value_keys[] = {Key::time, Key::size, Key::decode_time, Key::duration, Key::type, Key::stream};

Key key_closed_by(const char* first, const char* equals, const Keys& keys) {
    for (const Key key : value_keys)
        if (closes(first, equals, key_text(keys, key), keys.anchored)) return key;
    return Key::none;
}

// Whether the '=' at `equals` closes a fact key that starts its line.
bool closes_a_fact(const char* first, const char* equals, const Keys& keys) {
    for (const std::string_view fact : keys.facts)
        if (closes(first, equals, fact, true)) return true;
    return false;
}

// Lines without either key contribute nothing, and both keys end in '=': so
// only the lines holding an '=' that closes a key are looked at, found by a
// search for '=' over the whole run of lines. The first such '=' of a line is
// its first key; when the rest of the line is a short plain number (the
// tool's usual output), that is the line's one match, read on the way to the
// line end. A type is the rest of its line, taken as it stands when it holds
// no other '=' (that could close another key). Every other such line is left
// to the general scan.
void prescan_lines(std::string_view lines, const Keys& keys, std::vector<ScannedValue>& out) {
    const char* const first = lines.data();
    const char* const last = first + lines.size();
    const char* cursor = first;
    auto offset = [first](const char* at) { return static_cast<std::uint32_t>(at - first); };
    while (const char* equals = static_cast<const char*>(
               std::memchr(cursor, '=', static_cast<std::size_t>(last - cursor)))) {
        const Key key = key_closed_by(first, equals, keys);
        if (key == Key::none) {
            // A fact's line (a few a file) goes to the general scan.
            if (!keys.facts.empty() && closes_a_fact(first, equals, keys)) {
                const char* line_start = equals;
                while (line_start > first && line_start[-1] != '\n') --line_start;
                const char* line_end = static_cast<const char*>(
                    std::memchr(equals, '\n', static_cast<std::size_t>(last - equals)));
                out.push_back({0.0, offset(line_start), offset(line_end + 1), Key::none});
                cursor = line_end + 1;
                continue;
            }
            cursor = equals + 1;
            continue;
        }
        double value;
        if (key != Key::type) {
            if (const char* end = short_decimal_line(equals + 1, value)) {
                out.push_back({value, offset(equals + 1), offset(end), key});
                cursor = end + 1;
                continue;
            }
        }
        const char* line_end = static_cast<const char*>(
            std::memchr(equals, '\n', static_cast<std::size_t>(last - equals)));
        if (key == Key::type &&
            std::memchr(equals + 1, '=', static_cast<std::size_t>(line_end - equals - 1)) == nullptr) {
            out.push_back({0.0, offset(equals + 1), offset(line_end), key});
            cursor = line_end + 1;
            continue;
        }
        const char* line_start = equals - (key_text(keys, key).size() - 1);
        while (line_start > first && line_start[-1] != '\n') --line_start;
        out.push_back({0.0, offset(line_start), offset(line_end + 1), Key::none});
        cursor = line_end + 1;
    }
}

bool is_ascii(std::string_view bytes) {
    std::uint64_t any = 0;
    std::size_t pos = 0;
    for (; pos + 8 <= bytes.size(); pos += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        any |= word;
    }
    for (; pos < bytes.size(); ++pos) any |= static_cast<unsigned char>(bytes[pos]);
    return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

bool plain_decimal(std::string_view text, double& out) {
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) pos = 1;
    const std::size_t start = pos;
    std::uint64_t digits_value = 0;
    std::size_t digits = 0, decimals = 0;
    auto take_digits = [&](std::size_t& count) {
        while (pos < text.size() && is_digit(text[pos])) {
            if (digits < 19) digits_value = digits_value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos, ++digits, ++count;
        }
    };
    std::size_t whole = 0;
    take_digits(whole);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        take_digits(decimals);
    }
    if (digits == 0 || pos != text.size()) return false;
    if (digits <= 15 && decimals <= 22) {
        out = static_cast<double>(digits_value) / powers_of_ten[decimals];
    } else {
        const char* first = text.data() + start;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, out, std::chars_format::fixed);
        if (error != std::errc() || end != last) return false;
    }
    if (negative) out = -out;
    return true;
}

namespace {

// A block whose every \r opens a \r\n (a Windows build of the tool ends its
// lines so) has, as text, its bytes with those \r taken out: done here, on
// the reader's thread, so that the block is plain. A block that starts with
// \r\n is left as it is and is not plain: after a block that ended with a
// lone \r (its \n yet to come), the decoder reads it as it stands, and
// without its \r its \n would pair with that one, losing a line end.
bool drop_crlf_returns(std::string& bytes) {
    const std::size_t first = bytes.find('\r');
    if (first == std::string::npos) return true;
    if (first == 0) return false;
    for (std::size_t at = first; at != std::string::npos; at = bytes.find('\r', at + 1))
        if (at + 1 == bytes.size() || bytes[at + 1] != '\n') return false;
    std::size_t kept = first;
    for (std::size_t at = first; at < bytes.size(); ++at)
        if (bytes[at] != '\r') bytes[kept++] = bytes[at];
    bytes.resize(kept);
    return true;
}

}  // namespace

void prescan(Block& block, const Keys& keys) {
    block.plain = is_ascii(block.bytes) && drop_crlf_returns(block.bytes);
    const std::string_view bytes = block.bytes;
    if (!block.plain) return;
    const std::size_t first_end = bytes.find('\n');
    if (first_end == std::string_view::npos) return;
    block.lines_begin = first_end + 1;
    block.lines_end = bytes.rfind('\n') + 1;
    prescan_lines(bytes.substr(block.lines_begin, block.lines_end - block.lines_begin), keys, block.values);
}

// --- text ------------------------------------------------------------------

std::size_t utf8_prefix(std::string_view bytes, bool& invalid) {
    invalid = false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    while (pos < n) {
        if (p[pos] < 0x80) {
            for (std::uint64_t word; pos + 8 <= n; pos += 8) {
                std::memcpy(&word, p + pos, 8);
                if (word & 0x8080808080808080ull) break;
            }
            while (pos < n && p[pos] < 0x80) ++pos;
            continue;
        }
        // The well-formed sequences: the lead byte fixes the count of
        // continuation bytes and the range of the first of them.
        const unsigned lead = p[pos];
        std::size_t follow = 2;
        unsigned low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
        else if (lead == 0xE0) low = 0xA0;
        else if (lead == 0xED) high = 0x9F;  // no surrogates
        else if (lead >= 0xE1 && lead <= 0xEF) {}
        else if (lead == 0xF0) follow = 3, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) follow = 3;
        else if (lead == 0xF4) follow = 3, high = 0x8F;  // nothing above U+10FFFF
        else {
            invalid = true;
            return pos;
        }
        for (std::size_t k = 1; k <= follow; ++k) {
            if (pos + k == n) return pos;
            const unsigned c = p[pos + k];
            if (c < (k == 1 ? low : 0x80u) || c > (k == 1 ? high : 0xBFu)) {
                invalid = true;
                return pos;
            }
        }
        pos += follow + 1;
    }
    return pos;
}

std::optional<std::string_view> TextDecoder::decode(std::string& bytes, bool final) {
    if (!incomplete_.empty()) {
        bytes.insert(0, incomplete_);
        incomplete_.clear();
    }
    std::size_t valid = bytes.size();
    if (!is_ascii(bytes)) {
        bool invalid = false;
        valid = utf8_prefix(bytes, invalid);
        if (invalid || (final && valid < bytes.size())) return std::nullopt;
        incomplete_.assign(bytes, valid, std::string::npos);
    }
    std::string_view text(bytes.data(), valid);
    if (!pending_cr_ && text.find('\r') == std::string_view::npos) return text;

    translated_.clear();
    if (pending_cr_) {
        translated_.push_back('\n');
        if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
        pending_cr_ = false;
    }
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c != '\r') {
            translated_.push_back(c);
        } else if (pos + 1 < text.size()) {
            if (text[pos + 1] != '\n') translated_.push_back('\n');
        } else if (final) {
            translated_.push_back('\n');
        } else {
            pending_cr_ = true;  // a \n may open the next block
        }
    }
    return std::string_view(translated_);
}

// --- frames ----------------------------------------------------------------

void FrameScanner::feed(std::string_view block, const Block* pre) {
    std::size_t pos = 0;
    const std::size_t first_end = block.find('\n');
    if (!carry_.empty()) {
        if (first_end == std::string_view::npos) {
            carry_.append(block);
            return;
        }
        carry_.append(block.substr(0, first_end + 1));
        scan_line(carry_);
        keep_views();
        carry_.clear();
        pos = first_end + 1;
    }
    const std::size_t last_end = block.rfind('\n');
    if (last_end != std::string_view::npos && last_end >= pos) {
        const std::string_view whole_lines = block.substr(pos, last_end + 1 - pos);
        if (pre) {
            if (pos == 0) scan_line(block.substr(0, first_end + 1));
            replay(block.substr(pre->lines_begin, pre->lines_end - pre->lines_begin), pre->values);
        } else {
            scanned_.clear();
            prescan_lines(whole_lines, keys_, scanned_);
            replay(whole_lines, scanned_);
        }
        const std::size_t before = whole_lines.size() < 2
                                       ? std::string_view::npos
                                       : whole_lines.rfind('\n', whole_lines.size() - 2);
        line_view_ = whole_lines.substr(before == std::string_view::npos ? 0 : before + 1);
        pos = last_end + 1;
    }
    carry_.assign(block.substr(pos));
    keep_views();
}

void FrameScanner::finish() {
    if (carry_.empty()) return;
    scan_line(carry_);
    keep_views();
    carry_.clear();
}

void FrameScanner::replay(std::string_view lines, const std::vector<ScannedValue>& values) {
    for (const ScannedValue& v : values) {
        const std::string_view text = lines.substr(v.begin, v.end - v.begin);
        if (v.key == Key::none) {
            scan_line(text);
            continue;
        }
        if (v.key == Key::type) {
            sink_.add_type(text);
            continue;
        }
        if (v.key == Key::stream) {
            sink_.add(v.key, v.value);
            continue;
        }
        if (v.key == Key::time)
            add_time(v.value);
        else
            sink_.add(v.key, v.value);
        each_view_ = text;
        each_is_set_ = true;
    }
}

void FrameScanner::scan_line(std::string_view line) {
    line_view_ = line;
    const std::string_view text = without_line_end(line);
    for (std::size_t which = 0; which < keys_.facts.size(); ++which) {
        if (!text.starts_with(keys_.facts[which])) continue;
        sink_.add_fact(which, text.substr(keys_.facts[which].size()));
        if (keys_.anchored) return;  // no packet key starts as a fact does
        break;
    }
    if (keys_.anchored) {
        // The keys start differently, so a line holds at most one of them.
        for (const Key key : value_keys) {
            const Matches m = find_matches(text, key_text(keys_, key), true);
            if (m.count == 0) continue;
            if (key == Key::type) {
                sink_.add_type(m.rest);
                return;
            }
            const double value = convert(key, m.rest, line);
            if (key == Key::stream) {
                sink_.add(key, value);
                return;
            }
            if (key == Key::time)
                add_time(value);
            else
                sink_.add(key, value);
            each_view_ = m.rest;
            each_is_set_ = true;
            return;
        }
        return;
    }
    const Matches times = find_matches(text, keys_.time);
    const Matches sizes = find_matches(text, keys_.size);
    const Matches types = find_matches(text, keys_.type);
    if (times.count >= 1) add_time(convert(Key::time, times.rest, line));
    if (times.count == 2) add_time(convert(Key::time, {}, line));
    if (sizes.count >= 1) sink_.add(Key::size, convert(Key::size, sizes.rest, line));
    if (sizes.count == 2) sink_.add(Key::size, convert(Key::size, {}, line));
    if (types.count >= 1) sink_.add_type(types.rest);
    if (types.count == 2) sink_.add_type({});
    // The last match handled is that of a time or a size; types leave it.
    if (times.count == 0 && sizes.count == 0) return;
    const Matches& last = sizes.count ? sizes : times;
    each_view_ = last.count == 2 ? std::string_view() : last.rest;
    each_is_set_ = true;
}

double FrameScanner::convert(Key key, std::string_view match, std::string_view line) {
    double value;
    if (plain_decimal(match, value)) return value;
    return sink_.convert(key, match, line);
}

void FrameScanner::add_time(double value) {
    last_time_ = value;
    ++frames_;
    sink_.add(Key::time, value);
}

// Copies the views of the last line and the last match out of the block
// before the block goes away.
void FrameScanner::keep_views() {
    if (line_view_) last_line_.emplace(*line_view_);
    if (each_is_set_) last_each_.emplace(each_view_);
    line_view_.reset();
    each_is_set_ = false;
}

}  // namespace velgrin::scan
