// The native reader's times against the probe tool's way of making them:
// printf's %f of the stamp times the time base, read back with strtod, for
// the time bases of real files, random stamps, exact halves and far times.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "native_read.hpp"

namespace {

double by_text(std::int64_t stamp, int num, int den) {
    char text[400];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(stamp) * (num / static_cast<double>(den)));
    return std::strtod(text, nullptr);
}

int failures = 0;

void check(std::int64_t stamp, int num, int den) {
    const double want = by_text(stamp, num, den), got = velgrin::native::tool_seconds(stamp, num, den);
    if (std::memcmp(&want, &got, sizeof want) != 0 && !(std::isnan(want) && std::isnan(got))) {
        if (++failures <= 20)
            std::printf("stamp %" PRId64 " base %d/%d: %.17g by text, %.17g read\n", stamp, num, den, want, got);
    }
}

}  // namespace

int main() {
    const int bases[][2] = {{1, 1000}, {1, 90000}, {1, 12800}, {1, 25}, {1001, 30000}, {1, 44100}, {1, 48000},
                            {1, 128}, {1, 1024}, {1, 2}, {1, 1000000}, {1, 1000000000}, {3, 7}, {1, 15360}};
    std::mt19937_64 random(7);
    for (const auto& base : bases) {
        for (std::int64_t stamp = -2000; stamp <= 20000; ++stamp) check(stamp, base[0], base[1]);
        for (int shift = 20; shift < 63; ++shift)
            for (int i = 0; i < 500; ++i) {
                const std::int64_t stamp = static_cast<std::int64_t>(random() >> (64 - shift));
                check(stamp, base[0], base[1]);
                check(-stamp, base[0], base[1]);
            }
    }
    // Exact halves of a micro-second, as binary time bases give them.
    for (std::int64_t stamp = 1; stamp < 1 << 20; stamp += 2) check(stamp, 1, 1 << 7);
    check(INT64_MAX, 1, 1);
    check(INT64_MIN + 1, 1, 90000);
    if (failures) std::printf("%d times differ\n", failures);
    return failures ? 1 : 0;
}
