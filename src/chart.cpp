// Chart output: the figure, the title, the saved files and the window that
// every view shares; the comparison chart of a batch.
#include "chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "batch_figure.hpp"
#include "chart_shared.hpp"
#include "console.hpp"
#include "handles.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "saving.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "view.hpp"

namespace velgrin {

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

// The chart's title: the path as it stands, and the stream when one was
// asked for.
Ref chart_title(PyObject* video) {
    const std::string& stream = settings().stream;
    if (stream.empty()) return Ref::borrow(video);
    if (settings().all_streams) return check(PyUnicode_FromFormat("%U (every stream)", video));
    return check(PyUnicode_FromFormat("%U (stream %s)", video, stream.c_str()));
}

namespace {

// The letters the font file at `path` has, read once a file: a batch's
// titles ask the same file again for every chart (some 0.7 ms a chart).
// Never freed, as the process record is not.
Ref letters_of(PyObject* font_file, PyObject* path) {
    static PyObject* read = check(PyDict_New()).release();
    if (PyObject* known = PyDict_GetItemWithError(read, path)) return Ref::borrow(known);
    if (PyErr_Occurred()) fail();
    Ref letters = call_method(call(font_file, {path}).get(), names().get_charmap.get());
    check(PyDict_SetItem(read, path, letters.get()));
    return letters;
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
    Ref covered = letters_of(font_file.get(), default_path.get());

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

}  // namespace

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

namespace {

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

}  // namespace velgrin
