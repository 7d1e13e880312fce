// The file dialog that asks for the videos when none was given: Tk's, the
// toolkit of Matplotlib's own window, so nothing else is needed for it.
#include "dialog.hpp"

#include "namespace.hpp"
#include "settings.hpp"

namespace velgrin {

namespace {

// The module, or null when it cannot be imported (an interpreter built
// without Tk).
Ref import_if_there(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) fail();
        PyErr_Clear();
    }
    return module;
}

// Ends the hidden main window of the dialog, whichever way the dialog ends;
// an error pending then is kept.
class HiddenWindow {
public:
    explicit HiddenWindow(Ref window) : window_(std::move(window)) {}
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;
    ~HiddenWindow() {
        const ErrorScope pending;
        Ref done = Ref::steal(PyObject_CallMethod(window_.get(), "destroy", nullptr));
        PyErr_Clear();
    }
    PyObject* get() const { return window_.get(); }

private:
    Ref window_;
};

// The names the dialog lists at first; the tool reads many more, which "All
// files" shows.
constexpr const char* video_patterns =
    "*.mp4 *.MP4 *.mkv *.MKV *.mov *.MOV *.m4v *.webm *.avi *.AVI *.ts *.TS *.m2ts *.mts *.MTS "
    "*.mpg *.mpeg *.vob *.wmv *.flv *.3gp *.ogv *.h264 *.hevc";

// MPLBACKEND naming one of Matplotlib's back ends that draw no window: the
// run shows none, so no dialog either.
bool windows_turned_off() {
    Ref backend = environment_value("MPLBACKEND");
    if (backend.get() == Py_None) return false;
    Ref lower = check(PyObject_CallMethod(backend.get(), "lower", nullptr));
    for (const char* drawn_only : {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"})
        if (PyUnicode_CompareWithASCIIString(lower.get(), drawn_only) == 0) return true;
    return false;
}

}  // namespace

Ref choose_videos(bool several) {
    if (windows_turned_off()) return Ref();
    Ref tkinter = import_if_there("tkinter");
    Ref filedialog = tkinter ? import_if_there("tkinter.filedialog") : Ref();
    if (!filedialog) return Ref();
    Ref tcl_error = check(PyObject_GetAttrString(tkinter.get(), "TclError"));
    Ref made = Ref::steal(PyObject_CallMethod(tkinter.get(), "Tk", nullptr));
    if (!made) {
        // No display (DISPLAY unset, or a server that does not answer).
        if (!PyErr_ExceptionMatches(tcl_error.get())) fail();
        PyErr_Clear();
        return Ref();
    }
    const HiddenWindow root(std::move(made));
    check(PyObject_CallMethod(root.get(), "withdraw", nullptr));

    Ref options = check(Py_BuildValue("{s:O,s:s,s:[(ss)(ss)]}", "parent", root.get(), "title",
                                      several ? "velgrin: choose the videos to chart"
                                              : "velgrin: choose a video to chart",
                                      "filetypes", "Videos", video_patterns, "All files", "*"));
    Ref ask = check(PyObject_GetAttrString(filedialog.get(), several ? "askopenfilenames" : "askopenfilename"));
    Ref answer = check(PyObject_Call(ask.get(), names().empty_tuple.get(), options.get()));

    // One name is a text, several a tuple; a cancelled dialog gives an empty
    // text or an empty tuple.
    Ref chosen = check(PyList_New(0));
    Ref given = PyUnicode_Check(answer.get()) ? check(Py_BuildValue("(O)", answer.get()))
                                               : check(PySequence_Tuple(answer.get()));
    // Tk names files with forward slashes on every system; a drop gives the
    // system's own form.
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    Ref normpath = check(PyObject_GetAttrString(os_path.get(), "normpath"));
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(given.get()); ++at) {
        PyObject* name = PyTuple_GET_ITEM(given.get(), at);
        if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0) continue;
        append(chosen.get(), call(normpath.get(), {name}).get());
    }
    return chosen;
}

}  // namespace velgrin
