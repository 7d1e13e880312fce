// The figure of a batch's saved charts, kept from one file to the next.
#include "batch_figure.hpp"

#include <utility>

#include "namespace.hpp"

namespace velgrin {

namespace {

// A batch draws the plain chart of each file (the seconds view, neither
// stacked nor with a peak) on one figure: a figure a file cost some 40% of
// a small file's save, in making it and in drawing new axes. For
// the next file the axes lose what the chart put on them and get back
// what a new axes starts with (renew_plain_axes). A figure is kept only
// while it is as it was made but for what its axes hold: one axes where it
// was placed, the size it was made at, no layout engine (a legend beside
// the axes sets one and moves the axes; a long chart resizes the figure),
// the title in its own fonts (a title of letters its font lacks adds the
// system's fonts that have them).
struct BatchFigure {
    Ref fig, ax, size, position, title_fonts;
};

// The figure of the file being drawn, and the one kept for the next file.
// Never freed, as the process record is not.
BatchFigure& drawn_figure() {
    static auto* figure = new BatchFigure();
    return *figure;
}

BatchFigure& kept_figure() {
    static auto* figure = new BatchFigure();
    return *figure;
}

Ref figure_size(PyObject* fig) {
    return call_method(check(PyObject_CallMethod(fig, "get_size_inches", nullptr)).get(),
                       check(PyUnicode_InternFromString("tolist")).get());
}

Ref axes_place(PyObject* ax) {
    return attr(check(PyObject_CallMethod(ax, "get_position", nullptr)).get(),
                check(PyUnicode_InternFromString("bounds")).get());
}

Ref title_fonts(PyObject* ax) {
    Ref title = attr(ax, names().title.get());
    return check(PySequence_List(call_method(title.get(), names().get_fontfamily.get()).get()));
}

bool same(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

bool as_made(const BatchFigure& figure) {
    Ref engine = check(PyObject_CallMethod(figure.fig.get(), "get_layout_engine", nullptr));
    if (engine.get() != Py_None) return false;
    Ref axes = attr(figure.fig.get(), check(PyUnicode_InternFromString("axes")).get());
    if (length(axes.get()) != 1 || item(axes.get(), 0).get() != figure.ax.get()) return false;
    return same(figure_size(figure.fig.get()).get(), figure.size.get()) &&
           same(axes_place(figure.ax.get()).get(), figure.position.get()) &&
           same(title_fonts(figure.ax.get()).get(), figure.title_fonts.get());
}

// The plain chart's axes as a new axes starts: its artists and legend
// removed, no data limits, both axes scaled to the data again (a range
// shown sets the limits), the colours from the start of the cycle, and the
// grid as Matplotlib's settings have it (the chart's grid() turns it over).
// The ticks, their texts and the axes' own texts stay, and are set again
// by the next drawing.
void renew_plain_axes(PyObject* ax) {
    for (const char* group : {"lines", "collections", "patches", "texts", "images", "tables", "artists"}) {
        Ref artists = check(PySequence_List(check(PyObject_GetAttrString(ax, group)).get()));
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(artists.get()); ++at)
            check(PyObject_CallMethod(PyList_GET_ITEM(artists.get(), at), "remove", nullptr));
    }
    Ref legend = check(PyObject_CallMethod(ax, "get_legend", nullptr));
    if (legend.get() != Py_None) check(PyObject_CallMethod(legend.get(), "remove", nullptr));
    Ref transforms = check(PyImport_ImportModule("matplotlib.transforms"));
    Ref none_yet = check(PyObject_CallMethod(check(PyObject_GetAttrString(transforms.get(), "Bbox")).get(), "null",
                                             nullptr));
    check(PyObject_SetAttrString(ax, "dataLim", none_yet.get()));
    check(PyObject_SetAttrString(ax, "ignore_existing_data_limits", Py_True));
    check(PyObject_CallMethod(ax, "set_autoscale_on", "O", Py_True));
    check(PyObject_CallMethod(ax, "set_prop_cycle", "O", Py_None));
    Ref params = check(PyObject_GetAttrString(check(PyImport_ImportModule("matplotlib")).get(), "rcParams"));
    auto setting = [&](const char* name) {
        return check(PyObject_GetItem(params.get(), check(PyUnicode_FromString(name)).get()));
    };
    check(PyObject_CallMethod(ax, "grid", "O", Py_False));
    Ref keywords = check(Py_BuildValue("{sOsO}", "which", setting("axes.grid.which").get(), "axis",
                                       setting("axes.grid.axis").get()));
    Ref args = check(PyTuple_Pack(1, setting("axes.grid").get()));
    check(PyObject_Call(check(PyObject_GetAttrString(ax, "grid")).get(), args.get(), keywords.get()));
}

void close_figure(PyObject* fig) {
    Ref closed = call_method(lookup(names().plt.get()).get(), names().close.get(), {fig});
}

}  // namespace

std::optional<std::pair<Ref, Ref>> take_kept_figure(bool batch_file) {
    drawn_figure() = BatchFigure();
    if (!batch_file || !kept_figure().fig) return std::nullopt;
    drawn_figure() = std::exchange(kept_figure(), BatchFigure());
    renew_plain_axes(drawn_figure().ax.get());
    return std::pair{drawn_figure().fig.copy(), drawn_figure().ax.copy()};
}

void hold_batch_figure(PyObject* fig, PyObject* ax, bool keepable) {
    // Only the plain chart's figure may be kept; every other is closed
    // once its file is saved.
    drawn_figure() = keepable ? BatchFigure{Ref::borrow(fig), Ref::borrow(ax), figure_size(fig), axes_place(ax),
                                            title_fonts(ax)}
                              : BatchFigure{Ref::borrow(fig), Ref::borrow(ax), Ref(), Ref(), Ref()};
}

void keep_batch_figure() {
    BatchFigure figure = std::exchange(drawn_figure(), BatchFigure());
    if (!figure.fig) return;
    if (figure.size && as_made(figure)) {
        kept_figure() = std::move(figure);
        return;
    }
    close_figure(figure.fig.get());
}

void close_failed_file_figure() {
    BatchFigure figure = std::exchange(drawn_figure(), BatchFigure());
    if (figure.fig) close_figure(figure.fig.get());
}

void close_batch_figure() {
    drawn_figure() = BatchFigure();
    BatchFigure figure = std::exchange(kept_figure(), BatchFigure());
    if (figure.fig) close_figure(figure.fig.get());
}

}  // namespace velgrin
