// Table test of the scan's UTF-8 check at the edges of the well-formed
// ranges, where it stands in for the interpreter's strict decoder: what is
// accepted, what is ill-formed, and what is only cut off by the end of a
// block (held over for the next one).
#include <cstdio>
#include <string_view>

#include "frame_scan.hpp"

namespace {

struct Case {
    const char* name;
    std::string_view bytes;
    std::size_t prefix;  // well-formed start
    bool invalid;        // ill-formed after it (else cut off, or all read)
};

using namespace std::string_view_literals;

const Case cases[] = {
    {"ascii", "pts_time=1\n"sv, 11, false},
    {"two-byte lowest", "a\xC2\x80"sv, 3, false},
    {"overlong two-byte lead C0", "a\xC0\xAF"sv, 1, true},
    {"overlong two-byte lead C1", "\xC1\xBF"sv, 0, true},
    {"three-byte lowest", "\xE0\xA0\x80"sv, 3, false},
    {"overlong three-byte", "\xE0\x9F\xBF"sv, 0, true},
    {"last before surrogates", "\xED\x9F\xBF"sv, 3, false},
    {"surrogate", "x\xED\xA0\x80"sv, 1, true},
    {"surrogate cut off", "x\xED\xA0"sv, 1, true},
    {"four-byte lowest", "\xF0\x90\x80\x80"sv, 4, false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF"sv, 0, true},
    {"highest code point", "\xF4\x8F\xBF\xBF"sv, 4, false},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80"sv, 0, true},
    {"lead F5", "\xF5\x80\x80\x80"sv, 0, true},
    {"lone continuation", "ab\x80"sv, 2, true},
    {"three-byte cut after one", "ab\xE2"sv, 2, false},
    {"three-byte cut after two", "ab\xE2\x82"sv, 2, false},
    {"four-byte cut after three", "\xF0\x9F\x8E"sv, 0, false},
    {"ascii byte inside a sequence", "\xE2\x82" "a"sv, 0, true},
    {"after a long ascii run", "0123456789abcdef\xFF"sv, 16, true},
};

}  // namespace

int main() {
    int failures = 0;
    for (const Case& c : cases) {
        bool invalid = false;
        const std::size_t prefix = velgrin::scan::utf8_prefix(c.bytes, invalid);
        if (prefix != c.prefix || invalid != c.invalid) {
            std::printf("FAIL %s: prefix %zu (want %zu), invalid %d (want %d)\n", c.name, prefix,
                        c.prefix, invalid, c.invalid);
            ++failures;
        }
    }
    std::printf("%zu passed, %d failed\n", sizeof cases / sizeof cases[0] - static_cast<std::size_t>(failures), failures);
    return failures == 0 ? 0 : 1;
}
