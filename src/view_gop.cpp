// The GOP view (VELGRIN_VIEW=gop): the groups of pictures found in the
// frames, drawn one step a group, as wide as the group and as high as its
// rate, with the average over the groups.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "namespace.hpp"
#include "phases.hpp"
#include "saved_names.hpp"
#include "settings.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// The groups travel from list_gops to the view, and to a batch's
// comparison, under this name in the namespace.
PyObject* gop_list_name() {
    static PyObject* name = check(PyUnicode_InternFromString("gop_list")).release();  // kept, as the constants are
    return name;
}

double frame_interval(const std::vector<double>& times) {
    // The median step between frames in a row: the stream's frame interval,
    // whatever a few late or doubled frames do.
    std::vector<double> steps;
    steps.reserve(times.size());
    for (std::size_t at = 1; at < times.size(); ++at)
        if (times[at] > times[at - 1]) steps.push_back(times[at] - times[at - 1]);
    if (steps.empty()) return 0.0;
    auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle;
}

struct Gop {
    double start, duration, kib, rate;
    Py_ssize_t frames;
};

std::vector<Gop> gops_of(PyObject* gop_list) {
    std::vector<Gop> gops;
    const Py_ssize_t count = length(gop_list);
    for (Py_ssize_t at = 0; at < count; ++at) {
        Ref one = item(gop_list, at);
        Gop gop{as_double(item(one.get(), 0).get()), as_double(item(one.get(), 1).get()),
                as_double(item(one.get(), 3).get()), as_double(item(one.get(), 4).get()),
                PyLong_AsSsize_t(item(one.get(), 2).get())};
        if (gop.frames == -1 && PyErr_Occurred()) fail();
        gops.push_back(gop);
    }
    return gops;
}

// Whether the first group starts before the first key frame.
bool starts_without_key() {
    Ref types = lookup(names().type_list.get());
    if (length(types.get()) == 0) return false;
    Ref first = item(types.get(), 0);
    return !is_key_entry(first.get());
}

Ref float_list(const std::vector<double>& values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t at = 0; at < values.size(); ++at)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at), check(PyFloat_FromDouble(values[at])).release());
    return list;
}

// ax.stairs(values, edges) with keywords.
Ref stairs(PyObject* axes, const std::vector<double>& values, const std::vector<double>& edges, PyObject* keywords) {
    Ref args = check(PyTuple_Pack(2, float_list(values).get(), float_list(edges).get()));
    return check(PyObject_Call(check(PyObject_GetAttrString(axes, "stairs")).get(), args.get(), keywords));
}

class GopView final : public ChartView {
public:
    const char* tag() const override { return "gop"; }

    void draw(PyObject* axes) override {
        InternedNames& k = names();
        gops_ = gops_of(lookup(gop_list_name()).get());
        leading_ = !gops_.empty() && starts_without_key();
        std::vector<double> values, edges;
        for (const Gop& gop : gops_) {
            values.push_back(in_unit(gop.rate));
            edges.push_back(gop.start);
        }
        if (!gops_.empty()) edges.push_back(gops_.back().start + gops_.back().duration);
        rates_ = values;
        const std::size_t first = leading_ ? 1 : 0;
        if (first < values.size()) {
            const std::vector<double> keyed(values.begin() + static_cast<std::ptrdiff_t>(first), values.end());
            const std::vector<double> keyed_edges(edges.begin() + static_cast<std::ptrdiff_t>(first), edges.end());
            Ref keywords = check(Py_BuildValue("{sOsdsssd}", "fill", Py_True, "alpha", 0.6, "color", "C0",
                                               "linewidth", 0.8));
            stairs(axes, keyed, keyed_edges, keywords.get());
            Ref outline = check(Py_BuildValue("{sssd}", "color", "#0b3d6b", "linewidth", 0.8));
            stairs(axes, keyed, keyed_edges, outline.get());
        }
        if (leading_) {
            // Marked: these frames have no key frame of their own to start from.
            Ref keywords = check(Py_BuildValue("{sOsssssssd}", "fill", Py_True, "hatch", "//", "color", "0.55",
                                               "label", "before the first key frame", "alpha", 0.7));
            stairs(axes, {values[0]}, {edges[0], edges[1]}, keywords.get());
        }
        call_kw(attr(axes, k.set.get()).get(), {k.time_text.get(), rate_title().get(), k.test_text.get()}, k.kw_set.get());
        call_kw(pyplot("ticklabel_format").get(), {k.plain_text.get()}, k.kw_style.get());
    }

    bool mark(PyObject* axes) override {
        InternedNames& k = names();
        Ref rates = float_list(rates_);
        Ref nanmean = attr(lookup(k.np.get()).get(), k.nanmean.get());
        Ref mean = call(nanmean.get(), {rates.get()});
        Ref label = average_label(mean.get());
        call_kw(pyplot("axhline").get(), {mean.get(), k.red_text.get(), k.dashed_text.get(), label.get()},
                k.kw_axhline.get());
        call(pyplot("grid").get(), {});
        check(PyObject_Call(pyplot("margins").get(), k.tuple_of_0.get(), nullptr));
        call(pyplot("legend").get(), {});
        legend_beside(axes);
        return true;
    }

    std::pair<double, double> extent() const override {
        if (gops_.empty()) return {0.0, 0.0};
        return {gops_.front().start, gops_.back().start + gops_.back().duration};
    }

    double highest(double from, double to) const override {
        double top = NAN;
        for (std::size_t at = 0; at < gops_.size(); ++at) {
            const Gop& gop = gops_[at];
            if (gop.start + gop.duration > from && gop.start < to && (std::isnan(top) || rates_[at] > top))
                top = rates_[at];
        }
        return top;
    }

    std::string readout(double x, double) const override {
        const double span = extent().second - extent().first;
        // The last group that starts at or before x.
        auto after = std::upper_bound(gops_.begin(), gops_.end(), x,
                                      [](double at, const Gop& gop) { return at < gop.start; });
        if (after == gops_.begin() || x > extent().second) return time_text(x, span);
        const Gop& gop = *(after - 1);
        const auto at = static_cast<std::size_t>(after - 1 - gops_.begin());
        char length_text[64];
        std::snprintf(length_text, sizeof length_text, "%.3f s, %zd frames", gop.duration, gop.frames);
        return std::string(at == 0 && leading_ ? "before the first key frame " : "GOP ") +
               time_text(gop.start, span, 3) + " (" + length_text + ")  " + rate_text(rates_[at]);
    }

    // NAME.gop.csv: a header line, then a group a line in full precision.
    void save(PyObject* video) const override {
        Ref rows = check(PyList_New(0));
        append(rows.get(), check(PyUnicode_FromFormat("start,duration,frames,%s,%s\n", unit().amount, unit().column)).get());
        for (std::size_t at = 0; at < gops_.size(); ++at) {
            const Gop& gop = gops_[at];
            Ref start = check(PyFloat_FromDouble(gop.start)), duration = check(PyFloat_FromDouble(gop.duration));
            Ref kib = check(PyFloat_FromDouble(in_unit(gop.kib))), rate = check(PyFloat_FromDouble(rates_[at]));
            append(rows.get(), check(PyUnicode_FromFormat("%R,%R,%zd,%R,%R\n", start.get(), duration.get(), gop.frames,
                                                          kib.get(), rate.get())).get());
        }
        Ref text = check(PyUnicode_Join(names().empty_text.get(), rows.get()));
        Ref csv = saved_path(video, ".gop.csv");
        save_text(csv.get(), "the groups of pictures", text.get());
    }

private:
    std::vector<Gop> gops_;
    std::vector<double> rates_;
    bool leading_ = false;
};

}  // namespace

std::unique_ptr<ChartView> gop_view() { return std::make_unique<GopView>(); }

void list_gops() {
    InternedNames& k = names();
    Ref time_list = lookup(k.time_list.get());
    Ref size_list = lookup(k.size_list.get());
    Ref type_list = lookup(k.type_list.get());
    const std::vector<double> times = doubles_of(time_list.get());
    const std::vector<double> sizes = doubles_of(size_list.get());
    const std::size_t count = std::min(times.size(), sizes.size());
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < count; ++at) {
        if (static_cast<Py_ssize_t>(at) >= PyList_GET_SIZE(type_list.get())) break;
        if (is_key_entry(PyList_GET_ITEM(type_list.get(), static_cast<Py_ssize_t>(at)))) starts.push_back(at);
    }
    // The frames before the first key frame are a group of their own.
    if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
    const double interval = frame_interval(times);
    Ref gops = check(PyList_New(0));
    for (std::size_t g = 0; g < starts.size() && count > 0; ++g) {
        const std::size_t from = starts[g], upto = g + 1 < starts.size() ? starts[g + 1] : count;
        const double start = times[from];
        const double end = upto < count ? times[upto] : times[count - 1] + interval;
        double kib = 0.0;
        for (std::size_t at = from; at < upto; ++at) kib += sizes[at];
        const double duration = end - start;
        const double rate = duration > 0.0 ? kib / duration : NAN;
        append(gops.get(), check(Py_BuildValue("(ddndd)", start, duration, static_cast<Py_ssize_t>(upto - from), kib,
                                               rate)).get());
    }
    store(gop_list_name(), gops.get());
}

Ref gop_comparison_line(PyObject* name) {
    const std::vector<Gop> gops = gops_of(lookup(gop_list_name()).get());
    std::vector<double> rates, edges;
    for (const Gop& gop : gops) {
        rates.push_back(in_unit(gop.rate));
        edges.push_back(gop.start);
    }
    if (!gops.empty()) edges.push_back(gops.back().start + gops.back().duration);
    Ref values = float_list(rates);
    Ref mean = call(attr(lookup(names().np.get()).get(), names().nanmean.get()).get(), {values.get()});
    Ref label = check(PyUnicode_FromFormat("%U (%U)", name, average_label(mean.get()).get()));
    return check(PyTuple_Pack(4, float_list(edges).get(), values.get(), label.get(), Py_True));
}

}  // namespace velgrin
