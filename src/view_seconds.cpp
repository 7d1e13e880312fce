// The seconds view, the chart of a plain run: the per-second totals as a
// filled line with the average marked (stacked by type with VELGRIN_TYPES=1,
// the peak's window marked with VELGRIN_PEAK).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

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

// With VELGRIN_TYPES=1: the drawn seconds stacked by type, one fill a type
// in the order of typed_totals, each named with its share of the charted
// bytes. The colours stay with the types' places (I, P and B always the
// same), leaving out the red of the average. With VELGRIN_STREAM=all, one
// fill a stream, in the file's order, named by its kind, index and codec.
void draw_type_stack(PyObject* axes, PyObject* seconds, Py_ssize_t start) {
    InternedNames& k = names();
    Ref typed = lookup(stacked_totals_name());
    Ref shares = type_shares();
    Ref args = check(PyList_New(0));
    append(args.get(), seconds);
    Ref labels = check(PyList_New(0));
    Ref colours = check(PyList_New(0));
    Ref one_decimal = check(PyUnicode_FromString(".1f"));
    Ref hundred = check(PyFloat_FromDouble(100.0));
    PyObject *type, *per_second;
    Py_ssize_t at = 0;
    std::size_t place = 0;
    while (PyDict_Next(typed.get(), &at, &type, &per_second)) {
        append(args.get(), in_unit_list(check(PySequence_GetSlice(per_second, start, PY_SSIZE_T_MAX)).get()).get());
        Ref percent = check(PyNumber_Multiply(check(PyObject_GetItem(shares.get(), type)).get(), hundred.get()));
        Ref shown = check(PyObject_Format(percent.get(), one_decimal.get()));
        append(labels.get(), check(PyUnicode_FromFormat("%U (%U%%)", type, shown.get())).get());
        append(colours.get(), check(PyUnicode_FromString(type_colour(place++))).get());
    }
    Ref positional = check(PyList_AsTuple(args.get()));
    Ref keywords = check(Py_BuildValue("{sOsO}", "labels", labels.get(), "colors", colours.get()));
    check(PyObject_Call(attr(axes, k.stackplot.get()).get(), positional.get(), keywords.get()));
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

        Ref plotted = call(attr(axes, k.plot.get()).get(), {seconds_.get(), totals_.get()});
        line_ = item(plotted.get(), 0);
        call_kw(attr(axes, k.set.get()).get(), {k.time_text.get(), rate_title().get(), k.test_text.get()},
                k.kw_set.get());
        Ref plt = lookup(k.plt.get());
        if (stacked())
            draw_type_stack(axes, seconds_.get(), start_);
        else
            fill_ = call(attr(plt.get(), k.fill_between.get()).get(), {seconds_.get(), totals_.get()});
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
        const double span = extent().second - extent().first;
        if (stacked()) {
            // The total's outline in a colour of its own, above the stack.
            check(PyObject_CallMethod(line_.get(), "set_color", "s", "black"));
            check(PyObject_CallMethod(line_.get(), "set_zorder", "d", 3.0));
        }
        const bool clock = clock_chart(span);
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

    double highest(double from, double to) const override {
        double top = NAN;
        for (std::size_t at = static_cast<std::size_t>(start_); at < all_.size(); ++at) {
            const double x = first_second_ + static_cast<double>(at);
            if (x >= from && x <= to && (std::isnan(top) || all_[at] > top)) top = all_[at];
        }
        return top;
    }

    std::string readout(double x, double) const override {
        const double span = extent().second - extent().first;
        const double second = std::round(x);
        const double index = second - first_second_;
        if (!(index >= static_cast<double>(start_)) || !(index < static_cast<double>(all_.size())))
            return time_text(x, span);
        const auto at = static_cast<std::size_t>(index);
        std::string text = time_text(second, span) + "  " + rate_text(all_[at]);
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

    void save(PyObject*) const override {}

private:
    // The window of the highest average as a shaded span over its seconds,
    // its value in the legend.
    void mark_peak(PyObject* axes) const {
        Ref peak = run_peak();
        if (peak.get() == Py_None) return;  // a file of a batch shorter than the window
        const double start = as_double(item(peak.get(), 0).get());
        const double rate = in_unit(as_double(item(peak.get(), 1).get()));
        const double window = static_cast<double>(settings().peak_seconds);
        Ref label = check(PyUnicode_FromFormat("Peak over %ld s: %s%s at %s", settings().peak_seconds,
                                               unit_number(rate).c_str(), unit().rate,
                                               time_text(start, extent().second).c_str()));
        Ref span = check(PyObject_CallMethod(axes, "axvspan", "dd", start - 0.5, start + window - 0.5));
        check(PyObject_CallMethod(span.get(), "set_label", "O", label.get()));
        // Grey and hatched: no colour of the types or of the average.
        check(PyObject_CallMethod(span.get(), "set_facecolor", "s", "0.35"));
        check(PyObject_CallMethod(span.get(), "set_edgecolor", "s", "0.15"));
        check(PyObject_CallMethod(span.get(), "set_hatch", "s", "//"));
        check(PyObject_CallMethod(span.get(), "set_alpha", "d", 0.25));
    }

    Py_ssize_t start_ = 0;       // the first charted total's place in summed_list
    double first_second_ = 0.0;  // the second of summed_list's first total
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
    return check(PyTuple_Pack(4, drawn.seconds.get(), totals.get(), label.get(), Py_False));
}

Ref drawn_totals_and_seconds(Ref& seconds) {
    Drawn drawn = drawn_series(first_charted_second());
    seconds = std::move(drawn.seconds);
    return std::move(drawn.totals);
}

}  // namespace velgrin
