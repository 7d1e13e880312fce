// The signals while tools run: SIGTERM watched once for the process, and
// SIGINT and SIGTERM held while a tool starts.
#include "tool_signals.hpp"

#include <csignal>
#include <cstdio>

#include "interpreter.hpp"

namespace velgrin {

namespace {

// Signals are the main thread's: only it may set their handlers, and only
// it runs them. A batch runs several tools at once, so SIGTERM is watched
// once for the whole process: taken over when the first tool starts, kept
// while any tool runs, and given back only when the last one is ended and
// reaped; then, when it came meanwhile, the process ends as it asks.
struct TerminateWatch {
    int tools = 0;            // the main thread's tools, from before their start to their reaping
    bool watching = false;    // SIGTERM's handler is ours: it was the default
    bool terminated = false;  // a SIGTERM came while we watched
    Ref signal_module, saved;  // SIGTERM's handler before ours
};

TerminateWatch& terminate_watch() {
    static auto* watch = new TerminateWatch();  // never destroyed: no reference is released after the interpreter has gone
    return *watch;
}

Ref signal_handler(PyObject* signal_module, int number) {
    Ref value = check(PyLong_FromLong(number));
    return call_method(signal_module, check(PyUnicode_InternFromString("getsignal")).get(), {value.get()});
}

void set_signal_handler(PyObject* signal_module, int number, PyObject* handler) {
    Ref value = check(PyLong_FromLong(number));
    call_method(signal_module, check(PyUnicode_InternFromString("signal")).get(), {value.get(), handler});
}

// SIGTERM while tools run: the run is ended (every tool with it), and the
// process then ends as the signal asks (see ~ToolSignals).
PyObject* end_on_terminate(PyObject*, PyObject*) {
    terminate_watch().terminated = true;
    PyErr_SetString(PyExc_SystemExit, "velgrin: ended by SIGTERM");
    return nullptr;
}

PyMethodDef end_on_terminate_def = {"velgrin_end_on_terminate", end_on_terminate, METH_VARARGS, nullptr};

// The signals that came while Popen ran, held until the child was owned.
bool signals_held[2] = {false, false};  // SIGINT, SIGTERM
constexpr int held_numbers[2] = {SIGINT, SIGTERM};

PyObject* hold_signal(PyObject*, PyObject* args) {
    int number = 0;
    PyObject* frame = nullptr;
    if (!PyArg_ParseTuple(args, "iO", &number, &frame)) return nullptr;
    signals_held[number == SIGTERM ? 1 : 0] = true;
    Py_RETURN_NONE;
}

PyMethodDef hold_signal_def = {"velgrin_hold_signal", hold_signal, METH_VARARGS, nullptr};

}  // namespace

ToolSignals::ToolSignals() {
    Ref threading = check(PyImport_ImportModule("threading"));
    Ref main = call_method(threading.get(), check(PyUnicode_InternFromString("main_thread")).get());
    Ref current = call_method(threading.get(), check(PyUnicode_InternFromString("current_thread")).get());
    if (main.get() != current.get()) {
        begin_run_off_main_thread();
        off_main_ = true;
        return;
    }
    join_watch();
    try {
        hold();
    } catch (...) {
        leave();
        throw;
    }
}

ToolSignals::~ToolSignals() { leave(); }

void ToolSignals::child_owned() {
    if (!holding_) return;
    holding_ = false;
    PyObject* signal_module = terminate_watch().signal_module.get();
    for (int i = 0; i < 2; ++i)
        if (handlers_[i]) set_signal_handler(signal_module, held_numbers[i], handlers_[i].get());
    for (int i : {1, 0}) {
        if (!handlers_[i] || !signals_held[i]) continue;
        signals_held[i] = false;
        Ref number = check(PyLong_FromLong(held_numbers[i]));
        call(handlers_[i].get(), {number.get(), Py_None});
    }
}

void ToolSignals::join_watch() {
    TerminateWatch& w = terminate_watch();
    if (w.tools == 0) {
        w.signal_module = check(PyImport_ImportModule("signal"));
        w.saved = signal_handler(w.signal_module.get(), SIGTERM);
        w.terminated = false;
        Ref default_action = attr(w.signal_module.get(), check(PyUnicode_InternFromString("SIG_DFL")).get());
        if (check(PyObject_RichCompareBool(w.saved.get(), default_action.get(), Py_EQ)) == 1) {
            set_signal_handler(w.signal_module.get(), SIGTERM,
                               check(PyCFunction_New(&end_on_terminate_def, nullptr)).get());
            w.watching = true;
        }
    }
    ++w.tools;
    joined_ = true;
}

void ToolSignals::hold() {
    PyObject* signal_module = terminate_watch().signal_module.get();
    signals_held[0] = signals_held[1] = false;
    Ref holder = check(PyCFunction_New(&hold_signal_def, nullptr));
    holding_ = true;
    for (int i = 0; i < 2; ++i) {
        Ref handler = signal_handler(signal_module, held_numbers[i]);
        if (!PyCallable_Check(handler.get())) continue;
        set_signal_handler(signal_module, held_numbers[i], holder.get());
        handlers_[i] = std::move(handler);
    }
}

void ToolSignals::leave() noexcept {
    if (off_main_) {
        end_run_off_main_thread();
        off_main_ = false;
        return;
    }
    if (!joined_) return;
    joined_ = false;
    // A start that failed: the handlers are set back, and a signal held
    // is raised all the same.
    if (holding_) keeping_first_error([this] { child_owned(); });
    TerminateWatch& w = terminate_watch();
    if (--w.tools > 0) return;
    if (w.watching) {
        w.watching = false;
        keeping_first_error([&] { set_signal_handler(w.signal_module.get(), SIGTERM, w.saved.get()); });
    }
    w.saved = Ref();
    if (w.terminated) {
        // Every tool is ended and reaped: end as SIGTERM would have.
        std::fflush(nullptr);
        std::raise(SIGTERM);
    }
}

}  // namespace velgrin
