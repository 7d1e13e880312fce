// Whether the running interpreter's version agrees with the one the module
// was built for, and the short form of the running version for the warning.
#pragma once

#include <string>
#include <string_view>

namespace velgrin {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares at most four characters. A build text shorter than that agrees when
// all its characters match and the running version does not go on with a
// digit there (so 3.9 agrees with 3.9.1 but not with 3.91).
constexpr bool version_agrees(std::string_view build, std::string_view running) {
    for (std::size_t pos = 0; pos < 4; ++pos) {
        if (pos == build.size()) return !(pos < running.size() && is_digit(running[pos]));
        if (pos >= running.size() || build[pos] != running[pos]) return false;
    }
    return true;
}

// At most four characters of the running version, stopping before a second
// dot or any other character that is not a digit.
inline std::string short_version(std::string_view running) {
    std::string out;
    bool seen_dot = false;
    for (std::size_t pos = 0; pos < 4 && pos < running.size(); ++pos) {
        const char c = running[pos];
        if (c == '.') {
            if (seen_dot) break;
            seen_dot = true;
        } else if (!is_digit(c)) {
            break;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace velgrin
