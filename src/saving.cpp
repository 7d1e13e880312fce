// The saved files: written to a new file beside their place and put there
// whole (git's and SQLite's rule), the CSVs' values as the tool and repr
// write them, and the lines that say where the files went.
#include "saving.hpp"

#include <cstdio>
#include <string>

#include "chart.hpp"
#include "console.hpp"
#include "inputs.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "run_state.hpp"
#include "saved_names.hpp"
#include "stream_facts.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// The files a batch has saved, each named once (a file saved again, as the
// batch's one chart is, counts once). Never freed, as the process record is
// not.
Ref& batch_saved() {
    static Ref* saved = new Ref();
    return *saved;
}

// The path as the user reads it: the system's own separators, no "./".
Ref shown_path(PyObject* path) {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    return check(PyObject_CallMethod(os_path.get(), "normpath", "O", path));
}

// A single run names each file as it is saved; a batch counts them.
void note_saved(PyObject* path) {
    if (settings().batch) {
        if (!batch_saved()) batch_saved() = check(PySet_New(nullptr));
        check(PySet_Add(batch_saved().get(), path));
        return;
    }
    tell_on_stderr(check(PyUnicode_FromFormat("velgrin: saved %U\n", shown_path(path).get())).get());
}

// Runs `write` on a new file beside `path` (open in binary, or as UTF-8
// text with its line ends as they stand) and puts it at `path`.
//
// The new file is ".NAME.PID.N.tmp" in the same folder, so that the rename
// stays on one file system and so is atomic; it is made only where no file
// of that name is (mode "x"), with the permissions any new file there gets.
// NAME is cut to 40 letters, so that a name near the system's longest still
// leaves room for the rest.
template <class Write>
void replace_whole(PyObject* path, const char* what, bool binary, Write&& write) {
    InternedNames& k = names();
    Ref os = lookup(k.os.get());
    Ref os_path = attr(os.get(), k.path.get());
    Ref open = check(PyObject_GetAttrString(handles().builtins.get(), "open"));
    Ref folder = check(PyObject_CallMethod(os_path.get(), "dirname", "O", path));
    Ref base = check(PyObject_CallMethod(os_path.get(), "basename", "O", path));
    Ref short_base = check(PyUnicode_Substring(base.get(), 0, 40));
    Ref pid = check(PyObject_CallMethod(os.get(), "getpid", nullptr));
    static long made = 0;
    Ref temporary, file;
    for (int attempt = 0; !file; ++attempt) {
        Ref name = check(PyUnicode_FromFormat(".%U.%S.%ld.tmp", short_base.get(), pid.get(), ++made));
        temporary = check(PyObject_CallMethod(os_path.get(), "join", "OO", folder.get(), name.get()));
        PyObject* opened = binary ? PyObject_CallFunction(open.get(), "Os", temporary.get(), "xb")
                                  : PyObject_CallFunction(open.get(), "Osiszs", temporary.get(), "x", -1, "utf-8",
                                                          nullptr, "");
        if (opened == nullptr) {
            // A file left by a run that was killed while it wrote.
            if (attempt < 100 && PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                PyErr_Clear();
                continue;
            }
            break;
        }
        file = Ref::steal(opened);
    }
    try {
        if (!file) fail();
        write(file.get());
        Ref closed = call_method(file.get(), check(PyUnicode_InternFromString("close")).get());
        check(PyObject_CallMethod(os.get(), "replace", "OO", temporary.get(), path));
    } catch (const PyErrorPending&) {
        // The new file is closed and removed with the failure kept.
        if (file) {
            keeping_first_error([&] { check(PyObject_CallMethod(file.get(), "close", nullptr)); });
            keeping_first_error([&] { check(PyObject_CallMethod(os.get(), "remove", "O", temporary.get())); });
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        // The failure names the file it was for, not the new one.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref cause = Ref::steal(value);
        Ref kept_type = Ref::steal(type), kept_tb = Ref::steal(tb);
        Ref number = attr(cause.get(), check(PyUnicode_InternFromString("errno")).get());
        Ref reason = attr(cause.get(), check(PyUnicode_InternFromString("strerror")).get());
        Ref message = reason.get() != Py_None
                          ? check(PyUnicode_FromFormat("cannot write %s to %R: [Errno %S] %S", what, path,
                                                       number.get(), reason.get()))
                          : check(PyUnicode_FromFormat("cannot write %s to %R: %S", what, path, cause.get()));
        PyErr_SetObject(PyExc_OSError, message.get());
        fail();
    }
    note_saved(path);
}

}  // namespace

void save_text(PyObject* path, const char* what, PyObject* text) {
    replace_whole(path, what, false, [text](PyObject* file) {
        Ref wrote = check(PyObject_CallMethod(file, "write", "O", text));
    });
}

void save_figure(PyObject* figure, PyObject* path, const char* what) {
    replace_whole(path, what, true, [figure](PyObject* file) {
        Ref keywords = check(Py_BuildValue("{ss}", "format", "png"));
        Ref args = check(PyTuple_Pack(1, file));
        check(PyObject_Call(attr(figure, names().savefig.get()).get(), args.get(), keywords.get()));
    });
}

void save_chart(PyObject* video, const ChartView& view) {
    const std::string png_ending = std::string(".") + view.tag() + ".png";
    Ref png = saved_path(video, png_ending.c_str());
    save_figure(lookup(names().fig.get()).get(), png.get(), "the chart");
    view.save(video);
}

void save_totals(PyObject* video) {
    InternedNames& k = names();
    Ref csv = saved_path(video, ".bitrate.csv");
    Ref seconds_drawn;
    Ref drawn = drawn_totals_and_seconds(seconds_drawn);
    Ref seconds = check(PySequence_List(seconds_drawn.get()));
    Ref totals = in_unit_list(check(PySequence_List(drawn.get())).get());
    const Py_ssize_t count = std::min(PyList_GET_SIZE(seconds.get()), PyList_GET_SIZE(totals.get()));
    // The seconds drawn are the last of every second's totals.
    const Py_ssize_t first = length(lookup(k.summed_list.get()).get()) - PyList_GET_SIZE(drawn.get());
    // With VELGRIN_TYPES=1, a column a type after the total; with every
    // stream, a column a stream.
    Ref type_names = check(PyList_New(0)), type_totals = check(PyList_New(0));
    if (stacked()) {
        Ref typed = lookup(stacked_totals_name());
        type_names = check(PyDict_Keys(typed.get()));
        Ref values = check(PyDict_Values(typed.get()));
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(values.get()); ++t) {
            Ref from_first = check(PySequence_GetSlice(PyList_GET_ITEM(values.get(), t), first, PY_SSIZE_T_MAX));
            append(type_totals.get(), in_unit_list(from_first.get()).get());
        }
    }
    Ref rows = check(PyList_New(0));
    Ref header = check(PyUnicode_FromFormat("second,%s", unit().amount));
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(type_names.get()); ++t)
        header = check(PyUnicode_FromFormat("%U,%U", header.get(), PyList_GET_ITEM(type_names.get(), t)));
    append(rows.get(), check(PyUnicode_FromFormat("%U\n", header.get())).get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref row = check(PyUnicode_FromFormat("%S,%R", PyList_GET_ITEM(seconds.get(), i),
                                             PyList_GET_ITEM(totals.get(), i)));
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(type_totals.get()); ++t)
            row = check(PyUnicode_FromFormat("%U,%R", row.get(),
                                             item(PyList_GET_ITEM(type_totals.get(), t), i).get()));
        append(rows.get(), check(PyUnicode_FromFormat("%U\n", row.get())).get());
    }
    Ref text = check(PyUnicode_Join(k.empty_text.get(), rows.get()));
    save_text(csv.get(), "the totals", text.get());
}

std::string time_field(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

std::string number_field(double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) fail();
    std::string kept(text);
    PyMem_Free(text);
    return kept;
}

Ref take_batch_saved() {
    if (!batch_saved()) return check(PyList_New(0));
    Ref saved = std::move(batch_saved());
    return check(PySequence_List(saved.get()));
}

void add_batch_saved(PyObject* paths) {
    Ref iterator = check(PyObject_GetIter(paths));
    while (PyObject* path = PyIter_Next(iterator.get())) {
        Ref held = Ref::steal(path);
        if (!batch_saved()) batch_saved() = check(PySet_New(nullptr));
        check(PySet_Add(batch_saved().get(), path));
    }
    if (PyErr_Occurred()) fail();
}

void tell_batch_saves() {
    if (!batch_saved()) return;
    Ref saved = std::move(batch_saved());
    const Py_ssize_t count = PySet_GET_SIZE(saved.get());
    tell_on_stderr(check(PyUnicode_FromFormat("velgrin: saved %zd file%s in %U\n", count, count == 1 ? "" : "s",
                                    shown_path(output_folder().get()).get()))
             .get());
}

}  // namespace velgrin
