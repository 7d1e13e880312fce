// The table of the chart's views: a new view is one entry here and a file
// of its own.
#include <iterator>

#include "namespace.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

constexpr ViewKind kinds[] = {
    {"seconds", "the totals per second, the default", false, false, true, nullptr, seconds_view,
     seconds_comparison_line},
    {"gop", "the rate of each group of pictures", true, true, true, list_gops, gop_view, gop_comparison_line},
    {"frames", "each frame's size", true, true, false, nullptr, frames_view, nullptr},
};

}  // namespace

std::span<const ViewKind> view_kinds() { return kinds; }

const ViewKind* view_named(std::string_view name) {
    for (const ViewKind& kind : kinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

const ViewKind& chosen_view() {
    const ViewKind* kind = view_named(process().view);
    return kind != nullptr ? *kind : kinds[0];
}

bool Process::types_read() const { return frame_types || chosen_view().needs_types; }

void make_view_data() {
    if (const auto make = chosen_view().make_data) make();
}

}  // namespace velgrin
