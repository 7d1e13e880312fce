// The frame view (VELGRIN_VIEW=frames): each frame's size as a thin line at
// its time, coloured by its type, all in one collection of lines; the window
// opens on the first minute.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>

#include "aggregate.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "saved_names.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// A NumPy array over the bytes of `values` (doubles or bytes).
template <class T>
Ref array_of(const std::vector<T>& values, const char* dtype) {
    Ref bytes = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                static_cast<Py_ssize_t>(values.size() * sizeof(T))));
    Ref numpy = lookup(names().np.get());
    return check(PyObject_CallMethod(numpy.get(), "frombuffer", "Os", bytes.get(), dtype));
}

// The lines of every frame in time order, and their colours.
struct Shown {
    std::vector<double> times, sizes;
    Ref segments, colours;
};

// The most lines the collection holds: Matplotlib makes a path of each.
constexpr Py_ssize_t most_lines = 20000;

// The collection (the axes' only one) holds the lines of the stretch the
// axes show, and a little on either side.
void show_stretch(PyObject* axes, const Shown& shown) {
    Ref limits = check(PyObject_CallMethod(axes, "get_xlim", nullptr));
    const double from = as_double(item(limits.get(), 0).get()), to = as_double(item(limits.get(), 1).get());
    const double pad = std::fabs(to - from) * 0.01;
    const auto first = std::lower_bound(shown.times.begin(), shown.times.end(), std::min(from, to) - pad);
    const auto last = std::upper_bound(shown.times.begin(), shown.times.end(), std::max(from, to) + pad);
    const Py_ssize_t lo = first - shown.times.begin(), hi = last - shown.times.begin();
    Ref collection = item(check(PyObject_GetAttrString(axes, "collections")).get(), 0);
    Ref segments, colours;
    if (hi - lo <= most_lines) {
        segments = check(PySequence_GetSlice(shown.segments.get(), lo, hi));
        colours = check(PySequence_GetSlice(shown.colours.get(), lo, hi));
    } else {
        // More lines than the axes have pixels: the tallest of each of a few
        // thousand slices of the stretch, which is what the eye sees there.
        constexpr std::size_t slices = 4000;
        std::vector<std::int64_t> picks;
        std::size_t slice = SIZE_MAX;
        const double start = shown.times[static_cast<std::size_t>(lo)];
        const double width = shown.times[static_cast<std::size_t>(hi - 1)] - start;
        for (auto at = static_cast<std::size_t>(lo); at < static_cast<std::size_t>(hi); ++at) {
            const auto here = width > 0.0 ? static_cast<std::size_t>((shown.times[at] - start) / width * (slices - 1)) : 0;
            if (here != slice) {
                picks.push_back(static_cast<std::int64_t>(at));
                slice = here;
            } else if (shown.sizes[at] > shown.sizes[static_cast<std::size_t>(picks.back())]) {
                picks.back() = static_cast<std::int64_t>(at);
            }
        }
        Ref index = array_of(picks, "int64");
        segments = check(PyObject_GetItem(shown.segments.get(), index.get()));
        colours = check(PyObject_GetItem(shown.colours.get(), index.get()));
    }
    check(PyObject_CallMethod(collection.get(), "set_segments", "O", segments.get()));
    check(PyObject_CallMethod(collection.get(), "set_color", "O", colours.get()));
}

class FramesView final : public ChartView {
public:
    const char* tag() const override { return "frames"; }

    void draw(PyObject* axes) override {
        InternedNames& k = names();
        read_frames();
        const std::vector<PyObject*> kinds = place_types();
        // The readout finds frames by time.
        order_.resize(times_.size());
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) { return times_[a] < times_[b]; });
        add_lines(axes, shown_in_time_order(kinds.size()));

        Ref size = check(PyUnicode_FromString(unit().amount));
        Ref label = check(PyUnicode_FromString("frames"));
        call_kw(attr(axes, k.set.get()).get(), {k.time_text.get(), size.get(), label.get()}, k.kw_set.get());
        call_kw(pyplot("ticklabel_format").get(), {k.plain_text.get()}, k.kw_style.get());
        kinds_ = check(PyList_New(0));
        for (PyObject* kind : kinds) append(kinds_.get(), kind);
    }

    bool mark(PyObject* axes) override {
        // A legend of the types, one short line of each colour.
        Ref lines = check(PyImport_ImportModule("matplotlib.lines"));
        Ref handles = check(PyList_New(0));
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(kinds_.get()); ++at) {
            Ref empty = check(PyList_New(0));
            Ref keywords = check(Py_BuildValue("{sssOsd}", "color", type_colour(static_cast<std::size_t>(at)), "label",
                                               PyList_GET_ITEM(kinds_.get(), at), "linewidth", 2.0));
            Ref args = check(PyTuple_Pack(2, empty.get(), empty.get()));
            append(handles.get(),
                   check(PyObject_Call(check(PyObject_GetAttrString(lines.get(), "Line2D")).get(), args.get(), keywords.get()))
                       .get());
        }
        call(pyplot("grid").get(), {});
        check(PyObject_Call(pyplot("margins").get(), names().tuple_of_0.get(), nullptr));
        legend_beside(axes, handles.get());
        // Every frame's height fits whichever stretch the view pans to.
        const double top = highest(-INFINITY, INFINITY);
        if (top > 0.0) check(PyObject_CallMethod(axes, "set_ylim", "dd", 0.0, top * 1.02));
        kinds_ = Ref();
        return true;
    }

    std::pair<double, double> extent() const override {
        if (order_.empty()) return {0.0, 0.0};
        return {times_[order_.front()], times_[order_.back()]};
    }

    double length() const override {
        const auto [from, to] = extent();
        return to - from + interval_;
    }

    std::pair<double, double> opening() const override {
        const auto [from, to] = extent();
        return {from, std::min(to, from + 60.0)};
    }

    double highest(double from, double to) const override {
        double top = NAN;
        for (std::size_t at = 0; at < times_.size(); ++at)
            if (times_[at] >= from && times_[at] <= to && (std::isnan(top) || sizes_[at] > top)) top = sizes_[at];
        return top;
    }

    std::string readout(double x, double) const override {
        const double span = length();
        if (order_.empty() || !std::isfinite(x)) return time_text(x, span, 3);
        // The frame nearest to x.
        auto after = std::lower_bound(order_.begin(), order_.end(), x,
                                      [this](std::size_t at, double t) { return times_[at] < t; });
        if (after == order_.end() || (after != order_.begin() && x - times_[*(after - 1)] <= times_[*after] - x)) --after;
        const std::size_t at = *after;
        return time_text(times_[at], span, 3) + "  " + kind_names_[kind_of_[at]] + "  " + unit_number(sizes_[at], 2) +
               " " + unit().amount;
    }

    // NAME.frames.csv: a header line, then a frame a line in time order:
    // its time as the tool writes it, its size in full precision, its type.
    void save(PyObject* video) const override {
        std::string text = std::string("time,") + unit().amount + ",type\n";
        for (const std::size_t at : order_)
            text += time_field(times_[at]) + "," + number_field(sizes_[at]) + "," + kind_names_[kind_of_[at]] + "\n";
        Ref decoded = check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        Ref csv = saved_path(video, ".frames.csv");
        save_text(csv.get(), "the frames", decoded.get());
    }

private:
    // The frames' times and sizes (in the chart's unit), as many of each.
    void read_frames() {
        InternedNames& k = names();
        times_ = doubles_of(lookup(k.time_list.get()).get());
        sizes_ = doubles_of(lookup(k.size_list.get()).get());
        const std::size_t count = std::min(times_.size(), sizes_.size());
        times_.resize(count);
        interval_ = frame_interval(times_);
        for (double& size : sizes_) size = in_unit(size);
        sizes_.resize(count);
    }

    // The types in their order (I, P, B, then the rest), each frame's kept
    // as its place in that order.
    std::vector<PyObject*> place_types() {
        const std::size_t count = times_.size();
        Ref type_list = lookup(names().type_list.get());
        Ref unknown = untyped_entry();
        std::vector<PyObject*> kinds;
        std::vector<PyObject*> of_frame(count);
        for (std::size_t at = 0; at < count; ++at) {
            PyObject* type = static_cast<Py_ssize_t>(at) < PyList_GET_SIZE(type_list.get())
                                 ? PyList_GET_ITEM(type_list.get(), static_cast<Py_ssize_t>(at))
                                 : unknown.get();
            of_frame[at] = type;
            if (std::none_of(kinds.begin(), kinds.end(), [type](PyObject* t) { return PyUnicode_Compare(t, type) == 0; }))
                kinds.push_back(type);
        }
        std::sort(kinds.begin(), kinds.end(), type_before);
        kind_of_.assign(count, 0);
        for (std::size_t at = 0; at < count; ++at) {
            const auto found = std::find_if(kinds.begin(), kinds.end(),
                                            [&](PyObject* t) { return PyUnicode_Compare(t, of_frame[at]) == 0; });
            kind_of_[at] = static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(found - kinds.begin(), 255));
        }
        for (PyObject* kind : kinds) {
            const char* name = PyUnicode_AsUTF8(kind);
            if (name == nullptr) fail();
            kind_names_.emplace_back(name);
        }
        return kinds;
    }

    // The lines in time order, each coloured by its type's place.
    std::shared_ptr<Shown> shown_in_time_order(std::size_t kinds) const {
        const std::size_t count = times_.size();
        Ref colors = check(PyImport_ImportModule("matplotlib.colors"));
        Ref palette = check(PyList_New(0));
        for (std::size_t at = 0; at < std::max<std::size_t>(kinds, 1); ++at)
            append(palette.get(), check(PyUnicode_FromString(type_colour(at))).get());
        Ref rgba = check(PyObject_CallMethod(colors.get(), "to_rgba_array", "O", palette.get()));
        auto shown = std::make_shared<Shown>();
        std::vector<double> segments(count * 4);
        std::vector<std::uint8_t> sorted_place(count);
        shown->times.resize(count);
        shown->sizes.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = order_[i];
            shown->times[i] = times_[at];
            shown->sizes[i] = sizes_[at];
            sorted_place[i] = kind_of_[at];
            segments[4 * i] = segments[4 * i + 2] = times_[at];
            segments[4 * i + 1] = 0.0;
            segments[4 * i + 3] = sizes_[at];
        }
        Ref flat = array_of(segments, "float64");
        shown->segments = check(PyObject_CallMethod(flat.get(), "reshape", "(nnn)", static_cast<Py_ssize_t>(count),
                                                    static_cast<Py_ssize_t>(2), static_cast<Py_ssize_t>(2)));
        Ref take_args = check(PyTuple_Pack(2, rgba.get(), array_of(sorted_place, "uint8").get()));
        Ref by_row = check(Py_BuildValue("{si}", "axis", 0));
        Ref numpy = lookup(names().np.get());
        shown->colours = check(PyObject_Call(check(PyObject_GetAttrString(numpy.get(), "take")).get(), take_args.get(),
                                             by_row.get()));
        return shown;
    }

    // One collection of lines, holding only those of the stretch shown:
    // Agg draws every line it holds, seen or not.
    static void add_lines(PyObject* axes, const std::shared_ptr<Shown>& shown) {
        Ref collections = check(PyImport_ImportModule("matplotlib.collections"));
        Ref none_yet = check(PyList_New(0));
        Ref make_args = check(PyTuple_Pack(1, none_yet.get()));
        Ref keywords = check(Py_BuildValue("{sd}", "linewidths", 1.0));
        Ref collection = check(PyObject_Call(check(PyObject_GetAttrString(collections.get(), "LineCollection")).get(),
                                             make_args.get(), keywords.get()));
        // The axes' limits are set from the frames: the collection adds none.
        check(PyObject_CallMethod(axes, "add_collection", "OO", collection.get(), Py_False));
        Ref renew = python_function([shown](PyObject* const* args, Py_ssize_t nargs) {
            if (nargs >= 1) show_stretch(args[0], *shown);
            return Ref::borrow(Py_None);
        });
        Ref callbacks = check(PyObject_GetAttrString(axes, "callbacks"));
        check(PyObject_CallMethod(callbacks.get(), "connect", "sO", "xlim_changed", renew.get()));
        if (shown->times.size() > 1 && shown->times.back() > shown->times.front())
            check(PyObject_CallMethod(axes, "set_xlim", "dd", shown->times.front(), shown->times.back()));
        show_stretch(axes, *shown);
    }

    std::vector<double> times_, sizes_;
    double interval_ = 0.0;
    std::vector<std::size_t> order_;
    std::vector<std::uint8_t> kind_of_;
    std::vector<std::string> kind_names_;
    Ref kinds_;
};

}  // namespace

std::unique_ptr<ChartView> frames_view() { return std::make_unique<FramesView>(); }

}  // namespace velgrin
