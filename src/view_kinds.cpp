// The table of the chart's views: a new view is one entry here and a file
// of its own.
#include <iterator>

#include "namespace.hpp"
#include "settings.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

constexpr ViewKind kinds[] = {
    {ViewId::seconds, "seconds", "the totals per second, the default", false, false, true, nullptr, seconds_view,
     seconds_comparison_line},
    {ViewId::gop, "gop", "the rate of each group of pictures", true, true, true, list_gops, gop_view, gop_comparison_line},
    {ViewId::frames, "frames", "each frame's size", true, true, false, nullptr, frames_view, nullptr},
};

// The view of an id is the entry at its place.
constexpr bool views_in_the_order_of_their_ids() {
    for (std::size_t at = 0; at < std::size(kinds); ++at)
        if (static_cast<std::size_t>(kinds[at].id) != at) return false;
    return true;
}
static_assert(views_in_the_order_of_their_ids());

}  // namespace

std::span<const ViewKind> view_kinds() { return kinds; }

const ViewKind* view_named(std::string_view name) {
    for (const ViewKind& kind : kinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

const ViewKind& chosen_view() {
    return kinds[static_cast<std::size_t>(settings().view)];
}

bool Settings::types_read() const { return frame_types || chosen_view().needs_types; }

void make_view_data() {
    if (const auto make = chosen_view().make_data) make();
}

}  // namespace velgrin
