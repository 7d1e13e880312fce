// Chart output: the per-second totals as a filled line with the average
// marked, shown in an interactive window.
#include <algorithm>
#include <string>

#include "phases.hpp"
#include "namespace.hpp"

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

void require_a_whole_second() {
    Constants& k = names();
    if (length(lookup(k.summed_list.get()).get()) > 0) return;
    Ref shown = check(PyObject_Str(lookup(k.duration.get()).get()));
    const char* duration = PyUnicode_AsUTF8(shown.get());
    if (duration == nullptr) fail();
    raise_text(PyExc_ValueError, std::string("the clip is too short to chart: its last frame is at ") +
                                     duration + " s, and the chart needs at least one whole second "
                                                "before it");
}

Ref nanmean_of_totals() {
    Constants& k = names();
    Ref nanmean = attr(lookup(k.np.get()).get(), k.nanmean.get());
    return call(nanmean.get(), {lookup(k.summed_list.get()).get()});
}

// Runs `write`, which writes the file at `path`; an OSError it raises is
// raised again naming the file.
template <class Write>
void writing(PyObject* path, const char* what, Write&& write) {
    try {
        write();
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyErr_Format(PyExc_OSError, "cannot write %s to %R: %S", what, path, value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        fail();
    }
}

// With VELGRIN_SAVE=1: the chart as it is shown, and its totals, into the
// output folder, named for the video: NAME.bitrate.png and NAME.bitrate.csv
// (a header line, then the chart's x and the total of that second, in full
// precision). Files of those names are replaced.
void save_results() {
    Constants& k = names();
    Ref folder = output_folder();
    Ref stem = attr(call(lookup(k.Path.get()).get(), {item(lookup(k.listed.get()).get(), 0).get()}).get(),
                    k.stem.get());
    Ref base = check(PyNumber_Add(folder.get(), stem.get()));
    Ref png = check(PyUnicode_FromFormat("%U.bitrate.png", base.get()));
    Ref csv = check(PyUnicode_FromFormat("%U.bitrate.csv", base.get()));

    writing(png.get(), "the chart", [&] { call_method(lookup(k.fig.get()).get(), k.savefig.get(), {png.get()}); });

    Ref rows = check(PyList_New(0));
    append(rows.get(), check(PyUnicode_FromString("second,KiB\n")).get());
    Ref seconds = check(PySequence_List(lookup(k.newl.get()).get()));
    Ref totals = check(PySequence_List(lookup(k.summed_list.get()).get()));
    const Py_ssize_t count = std::min(PyList_GET_SIZE(seconds.get()), PyList_GET_SIZE(totals.get()));
    for (Py_ssize_t i = 0; i < count; ++i)
        append(rows.get(), check(PyUnicode_FromFormat("%S,%R\n", PyList_GET_ITEM(seconds.get(), i),
                                                      PyList_GET_ITEM(totals.get(), i))).get());
    Ref text = check(PyUnicode_Join(k.empty_text.get(), rows.get()));
    writing(csv.get(), "the totals", [&] {
        Ref open = check(PyObject_GetAttrString(process().builtins.get(), "open"));
        Ref file = check(PyObject_CallFunction(open.get(), "Osiszs", csv.get(), "w", -1, "utf-8", nullptr, ""));
        Ref wrote = Ref::steal(PyObject_CallMethod(file.get(), "write", "O", text.get()));
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // the file is closed whether the write failed or not
        Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
        if (type != nullptr) {
            PyErr_Restore(type, value, tb);
            fail();
        }
        if (!closed) fail();
    });
}

}  // namespace

void draw_chart() {
    Constants& k = names();
    Process& p = process();
    require_a_whole_second();

    Ref plt = lookup(k.plt.get());
    Ref figure_and_axes = call(attr(plt.get(), k.subplots.get()).get(), {});
    auto [fig, ax] = unpack_two(figure_and_axes.get());
    store(k.fig.get(), fig.get());
    store(k.ax.get(), ax.get());

    Ref axes = lookup(k.ax.get());
    call(attr(axes.get(), k.plot.get()).get(),
         {lookup(k.newl.get()).get(), lookup(k.summed_list.get()).get()});
    call_kw(attr(axes.get(), k.set.get()).get(),
            {k.time_text.get(), k.kbps_text.get(), k.test_text.get()}, k.kw_set.get());

    plt = lookup(k.plt.get());
    call(attr(plt.get(), k.fill_between.get()).get(),
         {lookup(k.newl.get()).get(), lookup(k.summed_list.get()).get()});
    call_kw(attr(plt.get(), k.ticklabel_format.get()).get(), {k.plain_text.get()},
            k.kw_style.get());
    // The title is the path as it stands: Matplotlib would read text between
    // two dollar signs as mathematics, and a file name is never that.
    call_kw(attr(plt.get(), k.title.get()).get(), {item(lookup(k.listed.get()).get(), 0).get(), Py_False},
            k.kw_title.get());

    Ref mean = nanmean_of_totals();
    Ref rounded = call(p.round.get(), {nanmean_of_totals().get()});
    Ref label = check(PyUnicode_Concat(k.avg_text.get(), check(PyObject_Str(rounded.get())).get()));
    label = check(PyUnicode_Concat(label.get(), k.kbps_text.get()));
    call_kw(attr(plt.get(), k.axhline.get()).get(),
            {mean.get(), k.red_text.get(), k.dashed_text.get(), label.get()}, k.kw_axhline.get());

    call(attr(plt.get(), k.grid.get()).get(), {});
    check(PyObject_Call(attr(plt.get(), k.margins.get()).get(), k.tuple_of_0.get(), nullptr));
    call(attr(plt.get(), k.legend.get()).get(), {});
    if (process().save_results) save_results();
    call(attr(plt.get(), k.show.get()).get(), {});
}

}  // namespace velgrin
