// The seconds view, the chart of a plain run: the per-second totals as a
// filled line with the average marked (stacked by type with VELGRIN_TYPES=1,
// the peak's window marked with VELGRIN_PEAK).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "chart.hpp"
#include "handles.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

Ref nanmean_of(PyObject* totals) {
    Ref nanmean = attr(lookup(names().np.get()).get(), names().nanmean.get());
    return call(nanmean.get(), {totals});
}

// Where the chart starts: the second that holds the first frame. A clip
// whose times start late (an MPEG-TS at 1.4 s, a recording hours in) has
// empty seconds before it that are no part of the video: they are neither
// drawn nor averaged. Every value of the run keeps them.
Py_ssize_t first_charted_second() {
    InternedNames& k = names();
    Ref bounds = lookup(k.seconds_list.get());
    const Py_ssize_t totals = length(lookup(k.summed_list.get()).get());
    const Py_ssize_t count = std::min(length(bounds.get()), totals);
    for (Py_ssize_t second = 0; second < count; ++second) {
        // The bucket of a second ends where the next one starts; the first
        // that ends past frame 0 holds it.
        Ref bound = item(bounds.get(), second);
        if (bound.get() == Py_None || !PyLong_Check(bound.get())) return second;
        const Py_ssize_t end = PyLong_AsSsize_t(bound.get());
        if (end == -1 && PyErr_Occurred()) fail();
        if (end > 0) return second;
    }
    return 0;  // no second holds a frame: the chart is drawn whole
}

// The film from the first charted second to its last frame and the frame's
// own time after it (a ten-minute film is ten minutes long, though its last
// whole second ends before), or the seconds drawn when they are more.
double charted_length(Py_ssize_t start) {
    InternedNames& k = names();
    const double end = as_double(lookup(k.duration.get()).get()) + frame_interval(lookup(k.time_list.get()).get());
    const double drawn = static_cast<double>(length(lookup(k.summed_list.get()).get()) - start);
    return std::max(end - static_cast<double>(summed_from() + start), drawn);
}

// The x values and totals drawn, from the first charted second on.
struct Drawn {
    Ref seconds, totals;
};

Drawn drawn_series(Py_ssize_t start) {
    InternedNames& k = names();
    if (start == 0) return {lookup(k.newl.get()), lookup(k.summed_list.get())};
    Ref totals = lookup(k.summed_list.get());
    const Py_ssize_t count = length(totals.get());
    const auto first_second = static_cast<Py_ssize_t>(summed_from());
    Ref first = new_int(first_second + start), end = new_int(first_second + count);
    return {call(handles().range.get(), {first.get(), end.get()}),
            check(PySequence_GetSlice(totals.get(), start, count))};
}

// With VELGRIN_TYPES=1: the drawn seconds stacked by type, one filled step
// line a type in the order of typed_totals, each named with its share of
// the charted bytes, and the total's outline above them. A second is a step
// as wide as the second, centred where the plain chart puts its point, so
// that a key frame's second stays one second wide. The colours stay with
// the types' places (I, P and B always the same), leaving out the red of
// the average. With VELGRIN_STREAM=all, one step line a stream, in the
// file's order, named by its kind, index and codec. Returns the outline.
Ref draw_type_steps(PyObject* axes, Py_ssize_t start, const std::vector<double>& totals) {
    Ref typed = lookup(stacked_totals_name());
    Ref shares = type_shares();
    Ref one_decimal = check(PyUnicode_FromString(".1f"));
    Ref hundred = check(PyFloat_FromDouble(100.0));
    std::vector<double> edges(totals.size() + 1);
    const double first = static_cast<double>(summed_from() + start);
    for (std::size_t at = 0; at < edges.size(); ++at) edges[at] = first + static_cast<double>(at) - 0.5;
    Ref edge_list = float_list(edges);
    Ref stairs = check(PyObject_GetAttrString(axes, "stairs"));
    std::vector<double> bottom(totals.size(), 0.0);
    PyObject *type, *per_second;
    Py_ssize_t at = 0;
    std::size_t place = 0;
    while (PyDict_Next(typed.get(), &at, &type, &per_second)) {
        std::vector<double> top = doubles_of(in_unit_list(check(PySequence_GetSlice(per_second, start, PY_SSIZE_T_MAX)).get()).get());
        top.resize(totals.size(), 0.0);
        for (std::size_t second = 0; second < top.size(); ++second) top[second] += bottom[second];
        Ref percent = check(PyNumber_Multiply(check(PyObject_GetItem(shares.get(), type)).get(), hundred.get()));
        Ref shown = check(PyObject_Format(percent.get(), one_decimal.get()));
        Ref label = check(PyUnicode_FromFormat("%U (%U%%)", type, shown.get()));
        Ref args = check(PyTuple_Pack(2, float_list(top).get(), edge_list.get()));
        Ref keywords = check(Py_BuildValue("{sOsOsOsssd}", "baseline", float_list(bottom).get(), "fill", Py_True,
                                           "label", label.get(), "color", type_colour(place++), "linewidth", 0.0));
        check(PyObject_Call(stairs.get(), args.get(), keywords.get()));
        bottom = std::move(top);
    }
    Ref args = check(PyTuple_Pack(2, float_list(totals).get(), edge_list.get()));
    Ref keywords = check(Py_BuildValue("{sssdsd}", "color", "black", "linewidth", 1.0, "zorder", 3.0));
    return check(PyObject_Call(stairs.get(), args.get(), keywords.get()));
}

class SecondsView final : public ChartView {
public:
    const char* tag() const override { return "bitrate"; }

    void draw(PyObject* axes) override {
        InternedNames& k = names();
        start_ = first_charted_second();
        first_second_ = static_cast<double>(summed_from());
        const Drawn drawn = drawn_series(start_);
        seconds_ = drawn.seconds.copy();
        totals_ = in_unit_list(drawn.totals.get());
        all_ = doubles_of(in_unit_list(lookup(k.summed_list.get()).get()).get());
        if (stacked()) {
            // Each type's bytes of each second, for the readout.
            Ref typed = lookup(stacked_totals_name());
            PyObject *type, *per_second;
            Py_ssize_t at = 0;
            while (PyDict_Next(typed.get(), &at, &type, &per_second)) {
                const char* name = PyUnicode_AsUTF8(type);
                if (name == nullptr) fail();
                typed_.emplace_back(name, doubles_of(per_second));
            }
        }

        length_ = charted_length(start_);

        Ref plt = lookup(k.plt.get());
        if (stacked()) {
            line_ = draw_type_steps(axes, start_, doubles_of(totals_.get()));
            call_kw(attr(axes, k.set.get()).get(), {k.time_text.get(), rate_title().get(), k.test_text.get()},
                    k.kw_set.get());
        } else {
            // The plain chart's own calls, in their order.
            Ref plotted = call(attr(axes, k.plot.get()).get(), {seconds_.get(), totals_.get()});
            line_ = item(plotted.get(), 0);
            call_kw(attr(axes, k.set.get()).get(), {k.time_text.get(), rate_title().get(), k.test_text.get()},
                    k.kw_set.get());
            plt = lookup(k.plt.get());
            fill_ = call(attr(plt.get(), k.fill_between.get()).get(), {seconds_.get(), totals_.get()});
        }
        call_kw(attr(plt.get(), k.ticklabel_format.get()).get(), {k.plain_text.get()}, k.kw_style.get());
    }

    bool mark(PyObject* axes) override {
        InternedNames& k = names();
        const Settings& s = settings();
        Ref plt = lookup(k.plt.get());
        Ref mean = nanmean_of(totals_.get());
        Ref label = average_label(nanmean_of(totals_.get()).get());
        call_kw(attr(plt.get(), k.axhline.get()).get(), {mean.get(), k.red_text.get(), k.dashed_text.get(), label.get()},
                k.kw_axhline.get());
        if (s.peak_seconds > 0) mark_peak(axes);
        call(attr(plt.get(), k.grid.get()).get(), {});
        check(PyObject_Call(attr(plt.get(), k.margins.get()).get(), k.tuple_of_0.get(), nullptr));
        call(attr(plt.get(), k.legend.get()).get(), {});
        const bool clock = clock_chart(length());
        if (clock) {
            // Thousands of seconds to a few pixels each: a fine outline over a
            // lighter fill keeps the shape readable.
            check(PyObject_CallMethod(line_.get(), "set_linewidth", "d", 0.6));
            if (!stacked()) {
                check(PyObject_CallMethod(line_.get(), "set_color", "s", "#0b3d6b"));
                check(PyObject_CallMethod(fill_.get(), "set_alpha", "d", 0.55));
            }
        }
        const bool beside = stacked() || clock || s.peak_seconds > 0;
        if (beside) legend_beside(axes);
        // The readout keeps this view: it holds none of the figure's artists.
        seconds_ = Ref();
        totals_ = Ref();
        line_ = Ref();
        fill_ = Ref();
        return beside;
    }

    std::pair<double, double> extent() const override {
        return {first_second_ + static_cast<double>(start_),
                first_second_ + static_cast<double>(std::max<std::size_t>(all_.size(), 1) - 1)};
    }

    double length() const override { return length_; }

    double highest(double from, double to) const override {
        double top = NAN;
        for (std::size_t at = static_cast<std::size_t>(start_); at < all_.size(); ++at) {
            const double x = first_second_ + static_cast<double>(at);
            if (x >= from && x <= to && (std::isnan(top) || all_[at] > top)) top = all_[at];
        }
        return top;
    }

    std::string readout(double x, double) const override {
        const double second = std::round(x);
        const double index = second - first_second_;
        if (!(index >= static_cast<double>(start_)) || !(index < static_cast<double>(all_.size())))
            return time_text(x, length());
        const auto at = static_cast<std::size_t>(index);
        std::string text = time_text(second, length()) + "  " + rate_text(all_[at]);
        double whole = 0.0;
        for (const auto& [type, per_second] : typed_) whole += at < per_second.size() ? per_second[at] : 0.0;
        for (const auto& [type, per_second] : typed_) {
            char share[64];
            const double part = at < per_second.size() ? per_second[at] : 0.0;
            std::snprintf(share, sizeof share, "  %s %.1f%%", type.c_str(), whole > 0.0 ? 100.0 * part / whole : 0.0);
            text += share;
        }
        return text;
    }

    void save(PyObject* video) const override { save_totals(video); }

private:
    // The window of the highest average as a shaded span over its seconds,
    // behind the data so that it hides none of it, its value in the legend;
    // a window that VELGRIN_RANGE leaves out of the stretch shown is named
    // as such.
    void mark_peak(PyObject* axes) const {
        const Settings& p = settings();
        Ref peak = run_peak();
        if (peak.get() == Py_None) return;  // a file of a batch shorter than the window
        const double start = as_double(item(peak.get(), 0).get());
        const double rate = in_unit(as_double(item(peak.get(), 1).get()));
        const double window = static_cast<double>(p.peak_seconds);
        const double from = start - 0.5, to = start + window - 0.5;
        const bool outside =
            p.has_range && ((!std::isnan(p.range_to) && from >= p.range_to) ||
                            (!std::isnan(p.range_from) && to <= p.range_from));
        Ref label = check(PyUnicode_FromFormat("Peak over %ld s: %s%s at %s%s", p.peak_seconds,
                                               unit_number(rate).c_str(), unit().rate,
                                               time_text(start, length()).c_str(),
                                               outside ? " (outside the range shown)" : ""));
        Ref span = check(PyObject_CallMethod(axes, "axvspan", "dd", from, to));
        check(PyObject_CallMethod(span.get(), "set_label", "O", label.get()));
        check(PyObject_CallMethod(span.get(), "set_zorder", "d", 0.6));
        // Grey and hatched: no colour of the types or of the average.
        check(PyObject_CallMethod(span.get(), "set_facecolor", "s", "0.35"));
        check(PyObject_CallMethod(span.get(), "set_edgecolor", "s", "0.15"));
        check(PyObject_CallMethod(span.get(), "set_hatch", "s", "//"));
        check(PyObject_CallMethod(span.get(), "set_alpha", "d", 0.25));
    }

    Py_ssize_t start_ = 0;       // the first charted total's place in summed_list
    double first_second_ = 0.0;  // the second of summed_list's first total
    double length_ = 0.0;
    Ref seconds_, totals_, line_, fill_;
    std::vector<double> all_;
    std::vector<std::pair<std::string, std::vector<double>>> typed_;
};

}  // namespace

std::unique_ptr<ChartView> seconds_view() { return std::make_unique<SecondsView>(); }

Ref type_shares() {
    InterpreterHandles& h = handles();
    const Py_ssize_t start = first_charted_second();
    const Drawn drawn = drawn_series(start);
    Ref charted = call(h.sum.get(), {drawn.totals.get()});
    Ref shares = check(PyDict_New());
    PyObject *type, *per_second;
    Py_ssize_t at = 0;
    Ref typed = lookup(stacked_totals_name());
    while (PyDict_Next(typed.get(), &at, &type, &per_second)) {
        Ref bytes = call(h.sum.get(), {check(PySequence_GetSlice(per_second, start, PY_SSIZE_T_MAX)).get()});
        Ref share = truth(charted.get()) ? check(PyNumber_TrueDivide(bytes.get(), charted.get()))
                                         : check(PyFloat_FromDouble(0.0));
        check(PyDict_SetItem(shares.get(), type, share.get()));
    }
    return shares;
}

Ref seconds_comparison_line(PyObject* name) {
    const Drawn drawn = drawn_series(first_charted_second());
    Ref totals = in_unit_list(drawn.totals.get());
    Ref mean = nanmean_of(totals.get());
    Ref label = check(PyUnicode_FromFormat("%U (%U)", name, average_label(mean.get()).get()));
    Ref length = check(PyFloat_FromDouble(charted_length(first_charted_second())));
    return check(PyTuple_Pack(6, drawn.seconds.get(), totals.get(), label.get(), Py_False, length.get(), name));
}

Ref drawn_totals_and_seconds(Ref& seconds) {
    Drawn drawn = drawn_series(first_charted_second());
    seconds = std::move(drawn.seconds);
    return std::move(drawn.totals);
}

}  // namespace velgrin
