// Table test of the interpreter version comparison and its short form.
#include <cstdio>
#include <string_view>

#include "version_check.hpp"

namespace {

// `agrees` is the answer wanted from version_agrees for the pair, `short_running` the text wanted
// from short_version for `running` alone.
struct Case {
    std::string_view build, running;
    bool agrees;
    std::string_view short_running;
};

// The near misses matter most: 3.100 is expected to shorten to 3.10 and so agree with it, while
// 3.91 stays whole and must not pass for 3.9.
constexpr Case cases[] = {
    {"3.10", "3.10.8 (main, Oct  1 2024)", true, "3.10"},
    {"3.10", "3.100", true, "3.10"},
    {"3.10", "3.11.2", false, "3.11"},
    {"3.10", "3.1", false, "3.1"},
    {"3.9", "3.9.1", true, "3.9"},
    {"3.9", "3.91", false, "3.91"},
    {"3.9", "3.9", true, "3.9"},
    {"3.9", "3.10.1", false, "3.10"},
    {"3.12", "3.12.0a1+", true, "3.12"},
    {"3.10", "", false, ""},
};

}  // namespace

int main() {
    int failures = 0;
    for (const Case& c : cases) {
        const bool agrees = velgrin::version_agrees(c.build, c.running);
        const std::string shown = velgrin::short_version(c.running);
        if (agrees != c.agrees || shown != c.short_running) {
            // A string_view need not end in a null, so each is printed by its length, which %.*s
            // takes as an int.
            std::printf("FAIL build %.*s running %.*s: agrees %d (want %d), short %s (want %.*s)\n",
                        static_cast<int>(c.build.size()), c.build.data(),
                        static_cast<int>(c.running.size()), c.running.data(), agrees, c.agrees,
                        shown.c_str(), static_cast<int>(c.short_running.size()),
                        c.short_running.data());
            ++failures;
        }
    }
    // A row adds at most one failure, even with both results wrong, so the subtraction cannot
    // wrap: 2 failures in 10 rows leave 8 passed.
    std::printf("%zu passed, %d failed\n", sizeof cases / sizeof cases[0] - static_cast<std::size_t>(failures), failures);
    return failures == 0 ? 0 : 1;
}
