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

// The average over the groups weighted by their durations: the KiB of all
// of them over the time they cover, in the unit; NaN when they cover none.
// (The mean of their rates would give a short group the weight of a long.)
double weighted_rate(const std::vector<Gop>& gops) {
    double kib = 0.0, seconds = 0.0;
    for (const Gop& gop : gops) {
        kib += gop.kib;
        seconds += gop.duration;
    }
    return seconds > 0.0 ? in_unit(kib / seconds) : NAN;
}

// The legend's name of that average.
constexpr const char* weighted_average = "Avg weighted by duration: ";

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
        Ref mean = check(PyFloat_FromDouble(weighted_rate(gops_)));
        Ref label = average_label(mean.get(), weighted_average);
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

    double length() const override { return extent().second - extent().first; }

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
        const double span = length();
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

    // NAME.gop.csv: a header line, then a group a line: its times as the
    // tool writes them, its sums in full precision.
    void save(PyObject* video) const override {
        Ref rows = check(PyList_New(0));
        append(rows.get(), check(PyUnicode_FromFormat("start,duration,frames,%s,%s\n", unit().amount, unit().column)).get());
        for (std::size_t at = 0; at < gops_.size(); ++at) {
            const Gop& gop = gops_[at];
            const std::string row = time_field(gop.start) + "," + time_field(gop.duration) + "," +
                                    std::to_string(gop.frames) + "," + number_field(in_unit(gop.kib)) + "," +
                                    number_field(rates_[at]) + "\n";
            append(rows.get(), check(PyUnicode_FromString(row.c_str())).get());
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
    Ref mean = check(PyFloat_FromDouble(weighted_rate(gops)));
    Ref label = check(PyUnicode_FromFormat("%U (%U)", name, average_label(mean.get(), weighted_average).get()));
    Ref length = check(PyFloat_FromDouble(edges.empty() ? 0.0 : edges.back() - edges.front()));
    return check(PyTuple_Pack(6, float_list(edges).get(), float_list(rates).get(), label.get(), Py_True, length.get(),
                              name));
}

}  // namespace velgrin
