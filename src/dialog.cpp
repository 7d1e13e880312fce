// The file dialog that asks for the videos when none was given: Tk's, the
// toolkit of Matplotlib's own window, so nothing else is needed for it.
#include "dialog.hpp"

#include <string>

#include "namespace.hpp"
#include "run_state.hpp"
#include "platform.hpp"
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

bool is_folder(PyObject* os_path, PyObject* path) {
    return truth(check(PyObject_CallMethod(os_path, "isdir", "O", path)).get());
}

// The videos folder the XDG user folders name (XDG_VIDEOS_DIR), as the
// desktop's own xdg-user-dir says it, else as its file says it; null when
// neither names one. A missing entry names the home folder.
Ref xdg_videos_folder(PyObject* home) {
    Ref os = lookup(names().os.get());
    Ref shutil = check(PyImport_ImportModule("shutil"));
    Ref tool = check(PyObject_CallMethod(shutil.get(), "which", "s", "xdg-user-dir"));
    if (tool.get() != Py_None) {
        Ref subprocess = check(PyImport_ImportModule("subprocess"));
        Ref command = check(Py_BuildValue("[Os]", tool.get(), "VIDEOS"));
        Ref keywords = check(Py_BuildValue("{sOsOsOsi}", "capture_output", Py_True, "text", Py_True, "stdin",
                                           attr(subprocess.get(), check(PyUnicode_InternFromString("DEVNULL")).get())
                                               .get(),
                                           "timeout", 10));
        Ref arguments = check(PyTuple_Pack(1, command.get()));
        Ref done = check(PyObject_Call(check(PyObject_GetAttrString(subprocess.get(), "run")).get(), arguments.get(),
                                       keywords.get()));
        Ref said = check(PyObject_CallMethod(attr(done.get(), names().stdout_name.get()).get(), "strip", nullptr));
        if (PyUnicode_GET_LENGTH(said.get()) > 0) return said;
    }
    // ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs: lines of the form
    // XDG_VIDEOS_DIR="$HOME/Videos", or an absolute path.
    Ref environment = check(PyObject_GetAttrString(os.get(), "environ"));
    Ref config = check(PyObject_CallMethod(environment.get(), "get", "s", "XDG_CONFIG_HOME"));
    Ref os_path = attr(os.get(), names().path.get());
    if (!truth(config.get())) config = check(PyObject_CallMethod(os_path.get(), "join", "Os", home, ".config"));
    Ref file = check(PyObject_CallMethod(os_path.get(), "join", "Os", config.get(), "user-dirs.dirs"));
    Ref re = lookup(names().re.get());
    Ref found = Ref::borrow(Py_None);
    if (truth(check(PyObject_CallMethod(os_path.get(), "isfile", "O", file.get())).get())) {
        Ref open = check(PyObject_GetAttrString(handles().builtins.get(), "open"));
        Ref handle = check(PyObject_CallFunction(open.get(), "Osiss", file.get(), "r", -1, "utf-8", "replace"));
        Ref text = Ref::steal(PyObject_CallMethod(handle.get(), "read", nullptr));
        Ref closed = call_method(handle.get(), check(PyUnicode_InternFromString("close")).get());
        if (!text) fail();
        found = check(PyObject_CallMethod(re.get(), "search", "sOi", "^\\s*XDG_VIDEOS_DIR=\"([^\"]*)\"", text.get(),
                                          8 /* re.MULTILINE */));
    }
    if (found.get() == Py_None) return Ref();
    Ref value = check(PyObject_CallMethod(found.get(), "group", "i", 1));
    Ref prefix = check(PyUnicode_FromString("$HOME"));
    if (truth(check(PyObject_CallMethod(value.get(), "startswith", "O", prefix.get())).get())) {
        Ref rest = check(PyUnicode_Substring(value.get(), 5, PY_SSIZE_T_MAX));
        value = check(PyUnicode_Concat(home, rest.get()));
    }
    return value;
}

// The folder the dialog opens in: the user's videos folder (Windows' and
// macOS's own, the XDG user folders' elsewhere), else the home folder; null
// when neither can be found (the dialog then opens where Tk opens it).
// Finding it never stops the run.
Ref starting_folder() {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    try {
        const std::string system = platform::system_videos_folder();
        if (!system.empty()) {
            Ref folder = check(PyUnicode_DecodeUTF8(system.data(), static_cast<Py_ssize_t>(system.size()), "replace"));
            if (is_folder(os_path.get(), folder.get())) return folder;
        }
        Ref home = check(PyObject_CallMethod(os_path.get(), "expanduser", "s", "~"));
        if (!is_folder(os_path.get(), home.get())) return Ref();
        Ref videos = xdg_videos_folder(home.get());
        if (videos && is_folder(os_path.get(), videos.get())) return videos;
        return home;
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return Ref();
    }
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
    if (Ref folder = starting_folder()) check(PyDict_SetItemString(options.get(), "initialdir", folder.get()));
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
