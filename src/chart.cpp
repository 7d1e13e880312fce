// Chart output: the figure, the title, the saved files and the window that
// every view shares; the comparison chart of a batch.
#include "chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "batch_figure.hpp"
#include "console.hpp"
#include "handles.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "saved_names.hpp"
#include "saving.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// Unpacks exactly two values, with the interpreter's messages otherwise.
std::pair<Ref, Ref> unpack_two(PyObject* value) {
    Ref iterator = check(PyObject_GetIter(value));
    Ref items[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        PyObject* next = PyIter_Next(iterator.get());
        if (next == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got,
                             got == 1 ? "" : "s");
            fail();
        }
        items[got] = Ref::steal(next);
    }
    PyObject* extra = PyIter_Next(iterator.get());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(2));
        fail();
    }
    if (PyErr_Occurred()) fail();
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace

void require_a_whole_second() {
    InternedNames& k = names();
    if (length(lookup(k.summed_list.get()).get()) > 0) return;
    Ref shown = check(PyObject_Str(lookup(k.duration.get()).get()));
    const char* duration = PyUnicode_AsUTF8(shown.get());
    if (duration == nullptr) fail();
    raise_text(PyExc_ValueError, std::string("the clip is too short to chart: its last frame is at ") +
                                     duration + " s, and the chart needs at least one whole second "
                                                "before it");
}

namespace {

// The chart's title: the path as it stands, and the stream when one was
// asked for.
Ref chart_title(PyObject* video) {
    const std::string& stream = settings().stream;
    if (stream.empty()) return Ref::borrow(video);
    if (settings().all_streams) return check(PyUnicode_FromFormat("%U (every stream)", video));
    return check(PyUnicode_FromFormat("%U (stream %s)", video, stream.c_str()));
}

// Letters of the title that the title's font lacks (日本 in DejaVu Sans)
// are drawn from fonts of the system that have them, through Matplotlib's
// fallback along a list of families. The system's font files are searched
// rather than Matplotlib's font list, which is a cache made when Matplotlib
// first ran and misses fonts installed since.
void add_fallback_fonts(PyObject* title) {
    InternedNames& k = names();
    Ref font_manager = check(PyImport_ImportModule("matplotlib.font_manager"));
    Ref ft2font = check(PyImport_ImportModule("matplotlib.ft2font"));
    Ref font_file = attr(ft2font.get(), k.FT2Font.get());
    Ref text = call_method(title, k.get_text.get());
    Ref properties = call_method(title, k.get_fontproperties.get());
    Ref default_path = call_method(font_manager.get(), k.findfont.get(), {properties.get()});
    Ref covered = call_method(call(font_file.get(), {default_path.get()}).get(), k.get_charmap.get());

    Ref missing = check(PySet_New(nullptr));
    const Py_ssize_t count = PyUnicode_GET_LENGTH(text.get());
    for (Py_ssize_t at = 0; at < count; ++at) {
        const Py_UCS4 letter = PyUnicode_READ_CHAR(text.get(), at);
        if (Py_UNICODE_ISSPACE(letter)) continue;
        Ref code = check(PyLong_FromUnsignedLong(letter));
        if (check(PyDict_Contains(covered.get(), code.get())) == 0) check(PySet_Add(missing.get(), code.get()));
    }
    if (PySet_GET_SIZE(missing.get()) == 0) return;

    Ref families = check(PySequence_List(call_method(title, k.get_fontfamily.get()).get()));
    const Py_ssize_t own_families = PyList_GET_SIZE(families.get());
    Ref files = check(PySequence_List(call_method(font_manager.get(), k.findSystemFonts.get()).get()));
    check(PyList_Sort(files.get()));
    Ref manager = attr(font_manager.get(), k.fontManager.get());
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(files.get()) && PySet_GET_SIZE(missing.get()) > 0; ++at) {
        PyObject* path = PyList_GET_ITEM(files.get(), at);
        PyObject* font = PyObject_CallOneArg(font_file.get(), path);
        if (font == nullptr) {
            clear_only_an_exception();  // a file FreeType cannot read is no candidate
            continue;
        }
        Ref held = Ref::steal(font);
        Ref charmap = call_method(font, k.get_charmap.get());
        Ref found = check(PyNumber_And(missing.get(), check(PySet_New(charmap.get())).get()));
        if (PySet_GET_SIZE(found.get()) == 0) continue;
        call_method(manager.get(), k.addfont.get(), {path});
        append(families.get(), attr(font, k.family_name.get()).get());
        missing = check(PyNumber_Subtract(missing.get(), found.get()));
    }
    if (PyList_GET_SIZE(families.get()) > own_families)
        call_method(title, k.set_fontfamily.get(), {families.get()});
}

// The figure's window is named for the video's file; the title keeps the
// whole path and is made smaller when it is wider than the figure.
void fit_title(PyObject* fig, PyObject* axes, PyObject* path) {
    InternedNames& k = names();
    Ref canvas = attr(fig, k.canvas.get());
    Ref manager = attr(canvas.get(), k.manager.get());
    if (manager.get() != Py_None) {
        Ref file_name = attr(call(lookup(k.Path.get()).get(), {path}).get(), k.name.get());
        call_method(manager.get(), k.set_window_title.get(), {window_title(file_name.get()).get()});
    }
    Ref title = attr(axes, k.title.get());
    add_fallback_fonts(title.get());
    // Only canvases that draw through Agg (the Tk, Qt and Agg ones) can
    // measure the title before the window opens.
    if (!PyObject_HasAttr(canvas.get(), k.get_renderer.get())) return;
    Ref renderer = call_method(canvas.get(), k.get_renderer.get());
    const double wide = as_double(
        attr(call_method(title.get(), k.get_window_extent.get(), {renderer.get()}).get(), k.width.get()).get());
    const double room = as_double(attr(attr(fig, k.bbox.get()).get(), k.width.get()).get()) * 0.96;
    if (!(wide > room) || !(room > 0.0)) return;
    const double size = as_double(call_method(title.get(), k.get_fontsize.get()).get());
    Ref smaller = check(PyFloat_FromDouble(std::max(size * room / wide, 4.0)));
    call_method(title.get(), k.set_fontsize.get(), {smaller.get()});
}

// Says on standard error why no window will open, when Matplotlib chose a
// back end that draws none by itself (no display, as on a server or over
// ssh without X forwarding). A back end set on purpose (MPLBACKEND) is the
// user's choice and goes unremarked.
void tell_when_no_window(PyObject* fig) {
    InternedNames& k = names();
    Ref manager = attr(attr(fig, k.canvas.get()).get(), k.manager.get());
    Ref bases = check(PyImport_ImportModule("matplotlib.backend_bases"));
    Ref plain_manager = attr(bases.get(), k.FigureManagerBase.get());
    if (manager.get() != Py_None && Py_TYPE(manager.get()) != reinterpret_cast<PyTypeObject*>(plain_manager.get()))
        return;
    auto set_in_environment = [](const char* name) { return truth(environment_value(name).get()); };
    if (set_in_environment("MPLBACKEND")) return;
    Ref backend = call_method(lookup(k.plt.get()).get(), k.get_backend.get());
    Ref why;
#ifdef _WIN32
    why = check(PyUnicode_FromFormat("Matplotlib's back end is %S, which draws no window", backend.get()));
#else
    if (!set_in_environment("DISPLAY") && !set_in_environment("WAYLAND_DISPLAY"))
        why = check(PyUnicode_FromFormat("no display was found (DISPLAY is not set), so Matplotlib chose "
                                         "its %S back end, which draws no window",
                                         backend.get()));
    else
        why = check(PyUnicode_FromFormat("Matplotlib's back end is %S, which draws no window (none of its "
                                         "window back ends could start)",
                                         backend.get()));
#endif
    // With VELGRIN_SAVE=1 the chart is saved already, and said so.
    Ref message = check(PyUnicode_FromFormat("velgrin: the chart cannot be shown: %U; the statistics above "
                                             "are complete%s\n",
                                             why.get(), settings().save_results ? "" : " (VELGRIN_SAVE=1 saves "
                                                                                     "the chart as a file)"));
    tell_on_stderr(message.get());
}

// The stretch VELGRIN_RANGE shows of a chart whose x axis runs from `first`
// to `last`, an end left out taken from the chart. `misses` when it holds
// none of the film: an end left out is then as far from the other as the
// chart is long, so the stretch asked for is still the one shown.
struct RangeShown {
    double from, to;
    bool misses;
};

RangeShown range_shown(double first, double last) {
    const Settings& s = settings();
    const double film = as_double(lookup(names().duration.get()).get());
    RangeShown shown{std::isnan(s.range_from) ? first : s.range_from, std::isnan(s.range_to) ? last : s.range_to,
                     false};
    shown.misses = !(shown.from < film) || !(shown.to > first);
    if (shown.misses) {
        const double span = std::max(last - first, 1.0);
        if (std::isnan(s.range_from)) shown.from = shown.to - span;
        if (std::isnan(s.range_to)) shown.to = shown.from + span;
    }
    return shown;
}

// The film's length, as a range that misses it is told.
std::string film_length() {
    const double film = as_double(lookup(names().duration.get()).get());
    char length[64];
    std::snprintf(length, sizeof length, "%g", film);
    return clock_text(film, true, 3) + " long (" + length + " s)";
}

// With VELGRIN_RANGE: the stretch shown, its values filling the height. A
// single run refuses a stretch that misses the film, naming the film's
// length; a file of a batch is drawn with it, empty (and told once, by
// tell_when_the_range_misses).
void show_range(PyObject* axes, const ChartView& view) {
    const Settings& s = settings();
    const auto [first, last] = view.extent();
    const auto [from, to, misses] = range_shown(first, last);
    if (misses && !s.batch)
        raise_text(PyExc_ValueError, "VELGRIN_RANGE is set to '" + s.range_text +
                                         "', which velgrin does not know: the film is " + film_length() +
                                         ", and the range must hold some of it");
    check(PyObject_CallMethod(axes, "set_xlim", "dd", from, to));
    const double top = view.highest(from, to);
    if (top > 0.0) check(PyObject_CallMethod(axes, "set_ylim", "dd", 0.0, top));
}

// What every view shares once it has drawn: with VELGRIN_CLOCK=1 clock
// times on a long chart and a window to suit it (the GOP and frame views
// always open in that window), the stretch shown, the readout, and the
// layout made for a legend beside the axes. The readout is an attribute of
// the axes that the toolbar calls: the plain chart's calls stay its own.
void finish_axes(PyObject* fig, PyObject* axes, const std::shared_ptr<ChartView>& view, bool legend_beside_axes) {
    const Settings& p = settings();
    label_time_axis(axes, view->length());
    if (clock_chart(view->length()) || chosen_view().large_window) fit_window(fig);
    if (p.has_range) {
        show_range(axes, *view);
    } else if (const auto [from, to] = view->opening(); to > from) {
        check(PyObject_CallMethod(axes, "set_xlim", "dd", from, to));
    }
    set_readout(axes, [view](double x, double y) { return view->readout(x, y); });
    if (legend_beside_axes) settle_layout(fig);
}

// --- the comparison chart of a batch ------------------------------------------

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

// One line a file (a step line where the view draws steps), each named with
// its own average in the legend; a file of one charted second is a marker,
// which a line of one point would not show.
std::vector<ComparedFile> draw_compared_files(PyObject* axes, PyObject* series) {
    InternedNames& k = names();
    std::vector<ComparedFile> files;
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(series); ++at) {
        PyObject* one = PyList_GET_ITEM(series, at);  // (x, y, label, steps, length, name)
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
        const auto [colour, dash] = compared_style(static_cast<std::size_t>(at));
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
            check(PyObject_Call(attr(axes, k.plot.get()).get(), args.get(), keywords.get()));
        }
        files.push_back(std::move(file));
    }
    return files;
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

bool plain_chart() {
    const Settings& s = settings();
    return s.view == ViewId::seconds && !stacked() && s.peak_seconds == 0;
}

// The figure and axes of a chart: for a file of a batch (`batch_file`),
// the one kept from the file before, renewed, else a new one.
std::pair<Ref, Ref> chart_figure(bool batch_file) {
    if (std::optional<std::pair<Ref, Ref>> kept = take_kept_figure(batch_file)) return std::move(*kept);
    Ref plt = lookup(names().plt.get());
    Ref figure_and_axes = call(attr(plt.get(), names().subplots.get()).get(), {});
    auto [fig, ax] = unpack_two(figure_and_axes.get());
    if (batch_file) hold_batch_figure(fig.get(), ax.get(), plain_chart());
    return {std::move(fig), std::move(ax)};
}

}  // namespace

void draw_chart() { draw_single_chart(item(lookup(names().listed.get()).get(), 0).get(), true); }

void draw_single_chart(PyObject* video, bool show) {
    InternedNames& k = names();
    require_a_whole_second();

    Ref plt = lookup(k.plt.get());
    auto [fig, ax] = chart_figure(!show);
    store(k.fig.get(), fig.get());
    store(k.ax.get(), ax.get());

    const std::shared_ptr<ChartView> view = chosen_view().make();
    Ref axes = lookup(k.ax.get());
    view->draw(axes.get());
    plt = lookup(k.plt.get());
    // The title is the path as it stands: Matplotlib would read text between
    // two dollar signs as mathematics, and a file name is never that.
    call_kw(attr(plt.get(), k.title.get()).get(), {chart_title(video).get(), Py_False}, k.kw_title.get());
    const bool legend_beside_axes = view->mark(axes.get());
    finish_axes(lookup(k.fig.get()).get(), axes.get(), view, legend_beside_axes);
    fit_title(lookup(k.fig.get()).get(), lookup(k.ax.get()).get(), video);
    if (settings().save_results) save_chart(video, *view);
    if (!show) return;
    tell_batch_saves();
    tell_when_no_window(lookup(k.fig.get()).get());
    call(attr(plt.get(), k.show.get()).get(), {});
}

Ref range_miss_line(PyObject* video, PyObject* line) {
    const Settings& s = settings();
    if (!s.has_range) return Ref();
    const std::vector<double> xs = doubles_of(PyTuple_GET_ITEM(line, 0));
    if (xs.empty() || !range_shown(xs.front(), xs.back()).misses) return Ref();
    return check(PyUnicode_FromFormat("velgrin: %U: VELGRIN_RANGE=%s holds none of this film, which is %s: "
                                      "its chart shows none of it\n",
                                      video, s.range_text.c_str(), film_length().c_str()));
}

void tell_when_the_range_misses(PyObject* video, PyObject* line) {
    if (Ref told = range_miss_line(video, line)) tell_on_stderr(told.get());
}

Ref comparison_line(PyObject* name) { return chosen_view().comparison_line(name); }

void draw_comparison_chart(PyObject* title, PyObject* series) {
    InternedNames& k = names();
    Ref plt = lookup(k.plt.get());
    Ref figure_and_axes = call(attr(plt.get(), k.subplots.get()).get(), {});
    auto [fig, ax] = unpack_two(figure_and_axes.get());
    store(k.fig.get(), fig.get());
    store(k.ax.get(), ax.get());
    const std::vector<ComparedFile> files = draw_compared_files(ax.get(), series);
    double length = 0.0;
    for (const ComparedFile& file : files) length = std::max(length, file.length);
    call_kw(attr(ax.get(), k.set.get()).get(), {since_start_title().get(), rate_title().get(), k.test_text.get()},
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
    if (top > 0.0) check(PyObject_CallMethod(ax.get(), "set_ylim", "dd", 0.0, top * 1.04));
    else check(PyObject_Call(check(PyObject_GetAttrString(ax.get(), "set_ylim")).get(), k.empty_tuple.get(),
                             check(Py_BuildValue("{sd}", "bottom", 0.0)).get()));
    label_time_axis(ax.get(), length, since_start);
    if (clock_chart(length) || files.size() > roomy_files) fit_window(fig.get());
    compared_legend(ax.get(), files.size());
    const Settings& p = settings();
    if (p.has_range) {
        const double from = std::isnan(p.range_from) ? 0.0 : p.range_from;
        const double to = std::isnan(p.range_to) ? length : p.range_to;
        check(PyObject_CallMethod(ax.get(), "set_xlim", "dd", from, to));
    }
    set_readout(ax.get(), [files, length](double x, double y) { return compared_readout(files, length, x, y); });
    settle_layout(fig.get());
    fit_title(fig.get(), ax.get(), title);
    if (settings().save_results) {
        Ref png = batch_saved_path(".png");
        save_figure(fig.get(), png.get(), "the chart");
    }
    tell_batch_saves();
    tell_when_no_window(fig.get());
    call(attr(plt.get(), k.show.get()).get(), {});
}

}  // namespace velgrin
