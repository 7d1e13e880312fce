// The comparison chart of a batch: a line a charted file, a legend beside
// the axes, the time from each file's own start. Drawn at the batch's end,
// or a file at a time as the files take their turns (with drawers, while
// the batch waits on them), and finished at the end.
#include "chart.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "chart_shared.hpp"
#include "handles.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "saved_names.hpp"
#include "saving.hpp"
#include "settings.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// Each file is drawn from its own first charted second: a recording whose
// times start an hour in lies over a clip that starts at 0.
constexpr const char* since_start = "time since each file's start";

Ref since_start_title() { return check(PyUnicode_FromString(since_start)); }

// More files than this open the larger window, for the legend's room.
constexpr std::size_t roomy_files = 8;
// The legend's rows a column and its columns; past them, the last row says
// how many more files the chart holds.
constexpr std::size_t legend_rows = 20, legend_columns = 2;

// A file as the comparison chart drew it, for the readout.
struct ComparedFile {
    std::string name;
    std::vector<double> x, y;  // x from 0; the edges of the steps y when steps
    bool steps = false;
    double length = 0.0;
};

// The colour and dash of the file at `place`: twenty colours (Matplotlib's
// ten, then their lighter kin), then the same twenty dashed, dotted and
// dash-dotted: eighty files told apart, and a cycle after that.
std::pair<const char*, const char*> compared_style(std::size_t place) {
    static constexpr const char* colours[] = {
        "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf",
        "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5", "#c49c94", "#f7b6d2", "#c7c7c7", "#dbdb8d", "#9edae5"};
    static constexpr const char* dashes[] = {"-", "--", ":", "-."};
    constexpr std::size_t count = std::size(colours);
    return {colours[place % count], dashes[place / count % std::size(dashes)]};
}

// One file's line (a step line where the view draws steps), named with its
// own average in the legend; a file of one charted second is a marker,
// which a line of one point would not show. `place`: the files drawn
// before it.
ComparedFile draw_compared_file(PyObject* axes, PyObject* one, std::size_t place) {
    // one: (x, y, label, steps, length, name)
    ComparedFile file;
    file.x = doubles_of(PyTuple_GET_ITEM(one, 0));
    file.y = doubles_of(PyTuple_GET_ITEM(one, 1));
    file.steps = PyTuple_GET_ITEM(one, 3) == Py_True;
    file.length = as_double(PyTuple_GET_ITEM(one, 4));
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(one, 5));
    if (name == nullptr) fail();
    file.name = name;
    const double first = file.x.empty() ? 0.0 : file.x.front();
    for (double& x : file.x) x -= first;
    const auto [colour, dash] = compared_style(place);
    Ref keywords = check(Py_BuildValue("{sOsssssd}", "label", PyTuple_GET_ITEM(one, 2), "color", colour,
                                       "linestyle", dash, "linewidth", 1.2));
    if (file.steps) {
        Ref args = check(PyTuple_Pack(2, float_list(file.y).get(), float_list(file.x).get()));
        check(PyObject_Call(check(PyObject_GetAttrString(axes, "stairs")).get(), args.get(), keywords.get()));
    } else {
        if (file.y.size() == 1) {
            // Whole, though its second lies on the axes' edge.
            check(PyDict_SetItemString(keywords.get(), "marker", check(PyUnicode_FromString("o")).get()));
            check(PyDict_SetItemString(keywords.get(), "clip_on", Py_False));
        }
        Ref args = check(PyTuple_Pack(2, float_list(file.x).get(), float_list(file.y).get()));
        check(PyObject_Call(attr(axes, names().plot.get()).get(), args.get(), keywords.get()));
    }
    return file;
}

// The legend beside the axes, never over the lines: a column of up to
// twenty files, two columns past twenty, and past forty the first ones and
// a last row that says how many more there are and where each is listed.
void compared_legend(PyObject* axes, std::size_t count) {
    Ref handles_and_labels = check(PyObject_CallMethod(axes, "get_legend_handles_labels", nullptr));
    Ref handles = check(PySequence_List(item(handles_and_labels.get(), 0).get()));
    Ref labels = check(PySequence_List(item(handles_and_labels.get(), 1).get()));
    const std::size_t room = legend_rows * legend_columns;
    if (count > room) {
        const auto kept = static_cast<Py_ssize_t>(room - 1);
        check(PyList_SetSlice(handles.get(), kept, PY_SSIZE_T_MAX, nullptr));
        check(PyList_SetSlice(labels.get(), kept, PY_SSIZE_T_MAX, nullptr));
        Ref lines = check(PyImport_ImportModule("matplotlib.lines"));
        Ref nothing = check(PyList_New(0));
        Ref args = check(PyTuple_Pack(2, nothing.get(), nothing.get()));
        Ref invisible = check(Py_BuildValue("{ss}", "linestyle", "none"));
        append(handles.get(), check(PyObject_Call(check(PyObject_GetAttrString(lines.get(), "Line2D")).get(), args.get(),
                                                  invisible.get())).get());
        const std::size_t more = count - room + 1;
        append(labels.get(), check(PyUnicode_FromFormat(settings().save_results ? "and %zu more (each in summary.csv)"
                                                                                : "and %zu more (each in summary.csv "
                                                                                  "with VELGRIN_SAVE=1)",
                                                        more)).get());
    }
    const std::size_t shown = static_cast<std::size_t>(PyList_GET_SIZE(handles.get()));
    const long columns = static_cast<long>((shown + legend_rows - 1) / legend_rows);
    Ref legend = check(PyObject_GetAttrString(axes, "legend"));
    Ref args = check(PyTuple_Pack(2, handles.get(), labels.get()));
    Ref anchor = check(Py_BuildValue("(dd)", 1.01, 1.0));
    Ref keywords = check(Py_BuildValue("{sssOsdslss}", "loc", "upper left", "bbox_to_anchor", anchor.get(),
                                       "borderaxespad", 0.0, "ncols", std::max(columns, 1L), "fontsize",
                                       count > roomy_files ? "small" : "medium"));
    check(PyObject_Call(legend.get(), args.get(), keywords.get()));
    Ref fig = check(PyObject_GetAttrString(axes, "figure"));
    check(PyObject_CallMethod(fig.get(), "set_layout_engine", "s", "constrained"));
}

// The value of `file` at `x`, NaN where the file has none.
double compared_value(const ComparedFile& file, double x) {
    if (file.steps) {
        const auto after = std::upper_bound(file.x.begin(), file.x.end(), x);
        if (after == file.x.begin() || after == file.x.end()) return NAN;
        return file.y[static_cast<std::size_t>(after - file.x.begin() - 1)];
    }
    const double second = std::round(x);
    if (!(second >= 0.0) || !(second < static_cast<double>(file.y.size()))) return NAN;
    return file.y[static_cast<std::size_t>(second)];
}

// The time since the files' start and the file whose value there is the
// nearest to the cursor: "23 s  clip.mp4  116.5 KBps".
std::string compared_readout(const std::vector<ComparedFile>& files, double length, double x, double y) {
    const ComparedFile* nearest = nullptr;
    double value = NAN;
    for (const ComparedFile& file : files) {
        const double here = compared_value(file, x);
        if (!std::isnan(here) && (nearest == nullptr || std::fabs(here - y) < std::fabs(value - y))) {
            nearest = &file;
            value = here;
        }
    }
    if (nearest == nullptr) return time_text(x, length);
    const double at = nearest->steps ? x : std::round(x);
    return time_text(at, length, nearest->steps ? 1 : 0) + "  " + nearest->name + "  " + rate_text(value);
}

// The comparison chart while its files are drawn on it, one at a time.
// Never freed, as the process record is not.
struct Comparison {
    Ref fig, ax;
    std::vector<ComparedFile> files;
};

Comparison& comparison() {
    static auto* begun = new Comparison();
    return *begun;
}

void begin_comparison() {
    Comparison& c = comparison();
    if (c.fig) return;
    Ref figure_and_axes = call(attr(lookup(names().plt.get()).get(), names().subplots.get()).get(), {});
    std::tie(c.fig, c.ax) = unpack_two(figure_and_axes.get());
}

}  // namespace

bool comparison_chart_begun() { return static_cast<bool>(comparison().fig); }

void add_to_comparison_chart(PyObject* line) {
    begin_comparison();
    Comparison& c = comparison();
    c.files.push_back(draw_compared_file(c.ax.get(), line, c.files.size()));
}

void drop_comparison_chart() noexcept {
    Comparison dropped = std::exchange(comparison(), Comparison());
    if (dropped.fig)
        keeping_first_error([&] {
            Ref closed = call_method(lookup(names().plt.get()).get(), names().close.get(), {dropped.fig.get()});
        });
}

void draw_comparison_chart(PyObject* title, PyObject* series) {
    drop_comparison_chart();
    begin_comparison();
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(series); ++at) add_to_comparison_chart(PyList_GET_ITEM(series, at));
    finish_comparison_chart(title);
}

void finish_comparison_chart(PyObject* title) {
    InternedNames& k = names();
    begin_comparison();
    const Comparison made = std::exchange(comparison(), Comparison());
    PyObject* fig = made.fig.get();
    PyObject* ax = made.ax.get();
    const std::vector<ComparedFile>& files = made.files;
    Ref plt = lookup(k.plt.get());
    // pyplot's calls below draw on its current figure, made current again
    // in case a figure was made since this one.
    Ref current = check(PyObject_CallMethod(plt.get(), "figure", "O", fig));
    store(k.fig.get(), fig);
    store(k.ax.get(), ax);
    double length = 0.0;
    for (const ComparedFile& file : files) length = std::max(length, file.length);
    call_kw(attr(ax, k.set.get()).get(), {since_start_title().get(), rate_title().get(), k.test_text.get()},
            k.kw_set.get());
    call_kw(attr(plt.get(), k.ticklabel_format.get()).get(), {k.plain_text.get()}, k.kw_style.get());
    call_kw(attr(plt.get(), k.title.get()).get(), {chart_title(title).get(), Py_False}, k.kw_title.get());
    call(attr(plt.get(), k.grid.get()).get(), {});
    check(PyObject_Call(attr(plt.get(), k.margins.get()).get(), k.tuple_of_0.get(), nullptr));
    // Rates from nothing, so that a file's level is read against the others',
    // and a little room above the highest.
    double top = 0.0;
    for (const ComparedFile& file : files)
        for (const double y : file.y)
            if (y > top) top = y;
    if (top > 0.0) check(PyObject_CallMethod(ax, "set_ylim", "dd", 0.0, top * 1.04));
    else check(PyObject_Call(check(PyObject_GetAttrString(ax, "set_ylim")).get(), k.empty_tuple.get(),
                             check(Py_BuildValue("{sd}", "bottom", 0.0)).get()));
    label_time_axis(ax, length, since_start);
    if (clock_chart(length) || files.size() > roomy_files) fit_window(fig);
    compared_legend(ax, files.size());
    const Settings& p = settings();
    if (p.has_range) {
        const double from = std::isnan(p.range_from) ? 0.0 : p.range_from;
        const double to = std::isnan(p.range_to) ? length : p.range_to;
        check(PyObject_CallMethod(ax, "set_xlim", "dd", from, to));
    }
    set_readout(ax, [files, length](double x, double y) { return compared_readout(files, length, x, y); });
    settle_layout(fig);
    fit_title(fig, ax, title);
    if (settings().save_results) {
        Ref png = batch_saved_path(".png");
        save_figure(fig, png.get(), "the chart");
    }
    tell_batch_saves();
    tell_when_no_window(fig);
    call(attr(plt.get(), k.show.get()).get(), {});
}

}  // namespace velgrin
