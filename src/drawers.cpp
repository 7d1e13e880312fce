// The drawers of a saving batch. A saved chart costs the importing thread
// some 38 ms a file (the draw, the PNG, the chart's calls and the files),
// ten times what reading a small file costs: drawn in processes of their
// own, the charts of a thousand files take the time of the reads and of
// the charts spread over the cores. A drawer is a fresh interpreter, so
// that nothing here depends on fork (which Windows lacks, and which would
// copy the importing thread's state with its threads gone).
//
// This file is the batch's side: the drawers' start, each file sent and
// its answer taken, their end. The messages are in drawers_pipe.hpp, the
// drawer's own loop in drawers_serve.cpp.
#include "drawers.hpp"

#include <algorithm>

#include "drawers_pipe.hpp"
#include "handles.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "platform.hpp"
#include "probe.hpp"
#include "saving.hpp"
#include "settings.hpp"
#include "tool_signals.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// A drawer starts in some 0.3 to 0.5 s of processor time (the interpreter,
// numpy and Matplotlib), the time of some ten files' charts: with auto, a
// drawer for every this many files, and none for fewer.
constexpr Py_ssize_t files_a_drawer_pays = 8;
// The files a drawer holds at most, the one it draws and those waiting in
// its pipe: enough that it never waits for the batch, few enough that
// their answers always fit in the pipe back.
constexpr std::size_t held_at_most = 4;

// The drawer's first code: the console's Ctrl-C ignored (it reaches the
// whole group, and the batch answers it, ending its drawers itself); the
// module file loaded under the drawer's name, whose exec slot serves the
// batch until it closes the pipe.
constexpr const char* drawer_start =
    "import signal, sys\n"
    "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
    "from importlib.machinery import ExtensionFileLoader\n"
    "from importlib.util import module_from_spec, spec_from_loader\n"
    "loader = ExtensionFileLoader('velgrin_drawer', sys.argv[1])\n"
    "loader.exec_module(module_from_spec(spec_from_loader('velgrin_drawer', loader)))\n";

// The namespace's values a chart may read: data, not the modules, the
// functions or the figure (a drawer has its own).
bool sent_to_drawers(PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) return false;
    Ref dunder = check(PyUnicode_FromString("__"));
    if (PyUnicode_Tailmatch(name, dunder.get(), 0, 2, -1) == 1) return false;
    InternedNames& k = names();
    if (name == k.fig.get() || name == k.ax.get() || name == k.runs.get()) return false;
    if (value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) ||
        PyFloat_CheckExact(value) || PyList_CheckExact(value) || PyTuple_CheckExact(value) ||
        PyDict_CheckExact(value) || PyRange_Check(value))
        return true;
    // numpy's arrays and numbers
    Ref module = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__")
                     ? check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"))
                     : Ref();
    return module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}


// The screen the batch's own figures find (the figure's window is Tk's
// when it can tell), for the drawers' figures, which have no window; None
// when the back end draws no window, and a drawer's figure then finds the
// same.
Ref batch_screen() {
    Ref plt = lookup(names().plt.get());
    Ref backend = call_method(plt.get(), names().get_backend.get());
    Ref lower = check(PyObject_CallMethod(backend.get(), "lower", nullptr));
    if (PyUnicode_CompareWithASCIIString(lower.get(), "agg") == 0) return Ref::borrow(Py_None);
    Ref fig = check(PyObject_CallMethod(plt.get(), "figure", nullptr));
    const auto [width, height] = screen_size(fig.get());
    check(PyObject_CallMethod(plt.get(), "close", "O", fig.get()));
    return check(Py_BuildValue("(dd)", width, height));
}

}  // namespace

struct Drawers::Drawer {
    int number = 0, of = 0;
    std::unique_ptr<ToolSignals> signals;  // from before its start to its reaping
    Ref process, in, out;
    platform::ChildHandle handle = 0;
    bool registered = false;
    std::size_t held = 0;
    // What it was sent of the namespace, by name: a value sent again only
    // when the name holds another object.
    Ref sent = check(PyDict_New());
    bool gone = false;
    Ref end_told;  // why it is gone, when it ended by itself

    // Ends it at once and reaps it; nothing is raised.
    void kill() noexcept {
        if (!process) return;
        keeping_first_error([&] { check(PyObject_CallMethod(process.get(), "kill", nullptr)); });
        reap();
    }

    void reap() noexcept {
        for (Ref* pipe : {&in, &out})
            if (*pipe) keeping_first_error([&] { check(PyObject_CallMethod(pipe->get(), "close", nullptr)); });
        keeping_first_error([&] {
            status = check(PyObject_CallMethod(process.get(), "wait", nullptr));
        });
        if (registered) unregister_child(handle);
        registered = false;
        process = Ref();
        in = Ref();
        out = Ref();
        gone = true;
    }

    // It ended before it answered: killed (when it still runs) and
    // reaped, and why told.
    void ended() {
        Ref pid = process ? check(PyObject_GetAttrString(process.get(), "pid")) : Ref::borrow(Py_None);
        kill();
        end_told = check(PyUnicode_FromFormat("drawer %d of %d (process %S) ended (exit status %S) before it "
                                              "saved this file's chart",
                                              number, of, pid.get(), status ? status.get() : Py_None));
    }

    Ref status;  // its exit status, once reaped
};

Py_ssize_t Drawers::wanted_for(Py_ssize_t files) {
    const Settings& s = settings();
    if (s.drawers == 0 || !s.save_results || files <= 2) return 0;
    return s.drawers < 0 ? std::min(tools_side_by_side(), files / files_a_drawer_pays)
                         : std::min<Py_ssize_t>(s.drawers, files);
}

std::unique_ptr<Drawers> Drawers::start_early() {
    if (wanted_for(PY_SSIZE_T_MAX) < 1) return nullptr;
    Ref argv = check(PyObject_GetAttrString(lookup(names().sys.get()).get(), "argv"));
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    Py_ssize_t files = 0;
    for (Py_ssize_t at = 1; at < length(argv.get()); ++at) {
        Ref word = item(argv.get(), at);
        const bool folder = truth(check(PyObject_CallMethod(os_path.get(), "isdir", "O", word.get())).get());
        PyObject* listed = folder ? PyObject_CallMethod(lookup(names().os.get()).get(), "listdir", "O", word.get())
                                  : nullptr;
        if (listed == nullptr) {
            if (folder) clear_only_an_exception();  // counted as one, as a file that fails is
            ++files;
            continue;
        }
        files += PyList_GET_SIZE(listed);
        Py_DECREF(listed);
    }
    return start_for(files);
}

bool Drawers::fit_to(Py_ssize_t files) {
    const auto wanted = static_cast<std::size_t>(std::max<Py_ssize_t>(wanted_for(files), 0));
    if (wanted < drawers_.size()) {
        // Ended as at the batch's end: by the end of their pipes.
        std::vector<std::unique_ptr<Drawer>> extra;
        for (std::size_t at = wanted; at < drawers_.size(); ++at) extra.push_back(std::move(drawers_[at]));
        drawers_.resize(wanted);
        Drawers ending;
        ending.drawers_ = std::move(extra);
        ending.finish();
    }
    for (auto& drawer : drawers_) drawer->of = static_cast<int>(drawers_.size());
    if (drawers_.empty()) return false;
    Ref screen = batch_screen();
    for (auto& drawer : drawers_) {
        if (drawer->gone) continue;
        try {
            write_message(drawer->in.get(), screen.get());
        } catch (const PyErrorPending& failure) {
            clear_only_an_exception(failure);
            drawer->ended();
        }
    }
    return true;
}

std::unique_ptr<Drawers> Drawers::start_for(Py_ssize_t files) {
    const Py_ssize_t wanted = wanted_for(files);
    if (wanted < 1) return nullptr;
    Ref sys = lookup(names().sys.get());
    Ref executable = check(PyObject_GetAttrString(sys.get(), "executable"));
    if (!PyUnicode_Check(executable.get()) || PyUnicode_GET_LENGTH(executable.get()) == 0) return nullptr;
    Ref module_file = lookup(check(PyUnicode_InternFromString("__file__")).get());

    // Its environment: the batch's, with the settings as the batch read
    // them, and Matplotlib's back end that draws no window.
    Ref os = lookup(names().os.get());
    Ref environment = check(PyDict_New());
    Ref items = check(PyObject_CallMethod(attr(os.get(), names().environ_name.get()).get(), "items", nullptr));
    Ref iterator = check(PyObject_GetIter(items.get()));
    Ref prefix = check(PyUnicode_FromString("VELGRIN_"));
    while (PyObject* pair = PyIter_Next(iterator.get())) {
        Ref held = Ref::steal(pair);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        if (PyUnicode_Tailmatch(name, prefix.get(), 0, 8, -1) == 1) continue;
        check(PyDict_SetItem(environment.get(), name, PyTuple_GET_ITEM(pair, 1)));
    }
    if (PyErr_Occurred()) fail();
    check(PyDict_Update(environment.get(), settings_for_a_drawer().get()));
    check(PyDict_SetItemString(environment.get(), "MPLBACKEND", check(PyUnicode_FromString("Agg")).get()));

    Ref setup = check(Py_BuildValue("{sO}", "path", check(PyObject_GetAttrString(sys.get(), "path")).get()));
    Ref subprocess = lookup(names().subprocess.get());
    Ref pipe = attr(subprocess.get(), names().PIPE.get());
    Ref command = check(Py_BuildValue("[OsO]", executable.get(), "-c", module_file.get()));
    check(PyList_Insert(command.get(), 2, check(PyUnicode_FromString(drawer_start)).get()));
    Ref arguments = check(PyTuple_Pack(1, command.get()));
    Ref keywords = check(Py_BuildValue("{sOsOsO}", "stdin", pipe.get(), "stdout", pipe.get(), "env",
                                       environment.get()));
    Ref popen = attr(subprocess.get(), names().Popen.get());

    std::unique_ptr<Drawers> made(new Drawers());
    for (Py_ssize_t at = 0; at < wanted; ++at) {
        auto drawer = std::make_unique<Drawer>();
        drawer->number = static_cast<int>(at + 1);
        drawer->of = static_cast<int>(wanted);
        drawer->signals = std::make_unique<ToolSignals>();
        PyObject* started = PyObject_Call(popen.get(), arguments.get(), keywords.get());
        if (started == nullptr) {
            // One that cannot start is none: the batch draws with the rest,
            // or on the importing thread.
            clear_only_an_exception();
            drawer->signals->child_owned();
            break;
        }
        drawer->process = Ref::steal(started);
        drawer->handle = platform::child_handle(drawer->process.get());
        register_child(drawer->handle);
        drawer->registered = true;
        drawer->signals->child_owned();
        drawer->in = check(PyObject_GetAttrString(drawer->process.get(), "stdin"));
        drawer->out = check(PyObject_GetAttrString(drawer->process.get(), "stdout"));
        try {
            write_message(drawer->in.get(), setup.get());
        } catch (const PyErrorPending& failure) {
            clear_only_an_exception(failure);
            drawer->ended();
        }
        made->drawers_.push_back(std::move(drawer));
    }
    for (auto& drawer : made->drawers_) drawer->of = static_cast<int>(made->drawers_.size());
    if (made->drawers_.empty()) return nullptr;
    return made;
}

void Drawers::finish() {
    // Told to end by the end of their pipe; each reaped, and killed first
    // when it has not ended within a few seconds.
    for (auto& drawer : drawers_)
        if (drawer->in) keeping_first_error([&] { check(PyObject_CallMethod(drawer->in.get(), "close", nullptr)); });
    for (auto& drawer : drawers_) {
        if (!drawer->process) continue;
        keeping_first_error([&] {
            PyObject* done = PyObject_CallMethod(drawer->process.get(), "wait", "d", 5.0);
            if (done == nullptr) {
                clear_only_an_exception();  // TimeoutExpired: killed below
                return;
            }
            Py_DECREF(done);
        });
        drawer->kill();
    }
    drawers_.clear();  // their signals let go last, once every drawer is reaped
    if (PyErr_Occurred()) fail();
}

Drawers::~Drawers() {
    end_now();
    drawers_.clear();
}

void Drawers::end_now() noexcept {
    for (auto& drawer : drawers_) drawer->kill();
}

bool Drawers::can_take() const {
    return std::any_of(drawers_.begin(), drawers_.end(),
                       [](const auto& drawer) { return !drawer->gone && drawer->held < held_at_most; });
}

bool Drawers::any_left() const {
    return std::any_of(drawers_.begin(), drawers_.end(), [](const auto& drawer) { return !drawer->gone; });
}

int Drawers::send(PyObject* video, PyObject* saved_name) {
    for (;;) {
        Drawer* chosen = nullptr;
        for (auto& drawer : drawers_)
            if (!drawer->gone && drawer->held < held_at_most && (!chosen || drawer->held < chosen->held))
                chosen = drawer.get();
        if (chosen == nullptr) return -1;

        PyObject* space = handles().namespace_.get();
        Ref changed = check(PyDict_New());
        PyObject *name, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(space, &pos, &name, &value)) {
            if (!sent_to_drawers(name, value)) continue;
            PyObject* before = PyDict_GetItemWithError(chosen->sent.get(), name);
            if (before == value) continue;
            if (before == nullptr && PyErr_Occurred()) fail();
            check(PyDict_SetItem(changed.get(), name, value));
        }
        Ref gone = check(PyList_New(0));
        pos = 0;
        while (PyDict_Next(chosen->sent.get(), &pos, &name, &value)) {
            PyObject* now = PyDict_GetItemWithError(space, name);
            if (now == nullptr && PyErr_Occurred()) fail();
            if (now == nullptr || !sent_to_drawers(name, now)) append(gone.get(), name);
        }
        Ref message = check(Py_BuildValue("(OOOO)", changed.get(), gone.get(), video,
                                          saved_name ? saved_name : Py_None));
        try {
            write_message(chosen->in.get(), message.get());
        } catch (const PyErrorPending& failure) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                // A value that cannot be pickled: this file is drawn here.
                clear_only_an_exception(failure);
                return -1;
            }
            // A drawer gone: the files it holds fail as they are taken.
            PyErr_Clear();
            chosen->ended();
            continue;
        }
        check(PyDict_Update(chosen->sent.get(), changed.get()));
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(gone.get()); ++at)
            check(PyDict_DelItem(chosen->sent.get(), PyList_GET_ITEM(gone.get(), at)));
        ++chosen->held;
        for (std::size_t at = 0; at < drawers_.size(); ++at)
            if (drawers_[at].get() == chosen) return static_cast<int>(at);
    }
}

DrawnChart Drawers::take(int which) {
    Drawer& drawer = *drawers_[static_cast<std::size_t>(which)];
    --drawer.held;
    Ref answer;
    if (!drawer.gone) {
        try {
            answer = read_message(drawer.out.get());
        } catch (const PyErrorPending& failure) {
            clear_only_an_exception(failure);  // a pipe that fails is a drawer gone
        }
        if (!answer) drawer.ended();
    }
    if (!answer) {
        Ref error = call(PyExc_RuntimeError, {drawer.end_told.get()});
        return {Ref(), Ref(), Ref(), std::move(error)};
    }
    add_batch_saved(PyTuple_GET_ITEM(answer.get(), 2));
    return {Ref::borrow(PyTuple_GET_ITEM(answer.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(answer.get(), 1)),
            Ref::borrow(PyTuple_GET_ITEM(answer.get(), 4)), failure_from(PyTuple_GET_ITEM(answer.get(), 3))};
}

void warn_as_the_batch(PyObject* category_sent, PyObject* text) {
    Ref category = Ref::borrow(PyExc_UserWarning);
    if (category_sent != Py_None) {
        PyObject* loaded = PyObject_CallMethod(pickle_module().get(), "loads", "O", category_sent);
        if (loaded == nullptr) clear_only_an_exception();
        else if (PyType_Check(loaded) && PyObject_IsSubclass(loaded, PyExc_Warning) == 1) category = Ref::steal(loaded);
        else Py_DECREF(loaded);
        if (PyErr_Occurred()) fail();
    }
    warn_from_the_launcher(category.get(), text);
}

void warn_from_the_launcher(PyObject* category, PyObject* text) {
    // The frame a warning of Matplotlib's names (warnings.warn skips the
    // import machinery's frames, and Matplotlib its own).
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    Ref back_name = check(PyUnicode_InternFromString("f_back"));
    while (frame && frame.get() != Py_None) {
        Ref code = check(PyObject_GetAttrString(frame.get(), "f_code"));
        Ref file = check(PyObject_GetAttrString(code.get(), "co_filename"));
        const bool machinery = PyUnicode_Find(file.get(), check(PyUnicode_FromString("importlib")).get(), 0,
                                              PY_SSIZE_T_MAX, 1) >= 0 &&
                               PyUnicode_Find(file.get(), check(PyUnicode_FromString("_bootstrap")).get(), 0,
                                              PY_SSIZE_T_MAX, 1) >= 0;
        if (!machinery) break;
        frame = attr(frame.get(), back_name.get());
    }
    if (!frame || frame.get() == Py_None) {
        check(PyErr_WarnEx(category, PyUnicode_AsUTF8(text), 1));
        return;
    }
    Ref globals = check(PyObject_GetAttrString(frame.get(), "f_globals"));
    Ref file = check(PyObject_GetAttrString(check(PyObject_GetAttrString(frame.get(), "f_code")).get(), "co_filename"));
    Ref line = check(PyObject_GetAttrString(frame.get(), "f_lineno"));
    PyObject* module = PyDict_GetItemString(globals.get(), "__name__");
    Ref registry = check(PyObject_CallMethod(globals.get(), "setdefault", "sO", "__warningregistry__",
                                             check(PyDict_New()).get()));
    Ref warnings = check(PyImport_ImportModule("warnings"));
    Ref keywords = check(Py_BuildValue("{sOsOsO}", "module", module ? module : Py_None, "registry", registry.get(),
                                       "module_globals", globals.get()));
    Ref arguments = check(PyTuple_Pack(4, text, category, file.get(), line.get()));
    check(PyObject_Call(check(PyObject_GetAttrString(warnings.get(), "warn_explicit")).get(), arguments.get(),
                        keywords.get()));
}

}  // namespace velgrin
