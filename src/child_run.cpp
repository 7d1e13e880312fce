// The probe tool's child process: its start, the readers of its two
// streams, the signals held while it starts, and its one shutdown.
#include "child_run.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "interpreter.hpp"
#include "namespace.hpp"
#include "platform.hpp"
#include "settings.hpp"
#include "stream_readers.hpp"

namespace velgrin {

using scan::Block;

// --- the interpreter's exit, seen from a thread of a run -------------------

namespace {

// The children of the runs in progress, for a thread that finds the
// interpreter gone (see outlive_no_interpreter).
std::mutex running_children_lock;
std::vector<platform::ChildHandle>& running_children() {
    static auto* children = new std::vector<platform::ChildHandle>();  // never destroyed: threads may outlive exit
    return *children;
}

void register_child(platform::ChildHandle child) {
    std::lock_guard lock(running_children_lock);
    running_children().push_back(child);
}

void unregister_child(platform::ChildHandle child) noexcept {
    std::lock_guard lock(running_children_lock);
    auto& children = running_children();
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

}  // namespace

namespace {

// Set by the interpreter's exit handlers, which run before it starts to
// finalize: from then on a run's thread other than the main one parks
// instead of asking for the interpreter lock, which it could be ended in.
std::atomic<bool> exit_begun{false};
// Runs in progress on threads other than the main one, and how many of
// them are parked.
std::atomic<int> runs_off_main{0}, parked{0};

void kill_running_children() noexcept {
    std::lock_guard lock(running_children_lock);
    for (platform::ChildHandle child : running_children()) platform::kill_child(child);
}

// An exit handler (atexit) of a process with a run off the main thread:
// the tools are ended, and the interpreter waits (lock released, at most
// two seconds) until those runs have parked.
PyObject* park_runs_at_exit(PyObject*, PyObject*) {
    exit_begun.store(true);
    kill_running_children();
    Py_BEGIN_ALLOW_THREADS
    for (int waited = 0; waited < 2000 && parked.load() < runs_off_main.load(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef park_runs_at_exit_def = {"velgrin_park_runs_at_exit", park_runs_at_exit, METH_NOARGS, nullptr};

// Counts a run off the main thread, and sees to it, once, that the exit
// handler is there.
void run_off_main_thread() {
    static bool registered = false;
    if (!registered) {
        Ref atexit = check(PyImport_ImportModule("atexit"));
        Ref handler = check(PyCFunction_New(&park_runs_at_exit_def, nullptr));
        call_method(atexit.get(), check(PyUnicode_InternFromString("register")).get(), {handler.get()});
        registered = true;
    }
    runs_off_main.fetch_add(1);
}

}  // namespace

bool interpreter_exiting() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return exit_begun.load() || Py_IsFinalizing() != 0;
#else
    return exit_begun.load() || _Py_IsFinalizing() != 0;
#endif
}

// A run imported on a daemon thread may be reading when the interpreter
// exits. Taking the interpreter lock back then would end this thread by
// unwinding it through frames that must not be unwound; instead the tools
// are ended, and the thread waits for the process to end, which it does as
// soon as the interpreter has finished exiting.
void outlive_no_interpreter() noexcept {
    kill_running_children();
    parked.fetch_add(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// --- signals while tools run ----------------------------------------------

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
bool held[2] = {false, false};  // SIGINT, SIGTERM
constexpr int held_numbers[2] = {SIGINT, SIGTERM};

PyObject* hold_signal(PyObject*, PyObject* args) {
    int number = 0;
    PyObject* frame = nullptr;
    if (!PyArg_ParseTuple(args, "iO", &number, &frame)) return nullptr;
    held[number == SIGTERM ? 1 : 0] = true;
    Py_RETURN_NONE;
}

PyMethodDef hold_signal_def = {"velgrin_hold_signal", hold_signal, METH_VARARGS, nullptr};

// The signals around one tool, from before its start to its reaping: its
// share of the SIGTERM watch, and SIGINT and SIGTERM held while Popen runs,
// so that the start and the taking over of the child are one step (a
// handler that raised inside Popen, the program's, the interpreter's Ctrl-C
// or our SIGTERM watch, would leave the child running with no one to end
// it). Off the main thread it only counts the run (see park_runs_at_exit).
class ToolSignals {
public:
    ToolSignals() {
        Ref threading = check(PyImport_ImportModule("threading"));
        Ref main = call_method(threading.get(), check(PyUnicode_InternFromString("main_thread")).get());
        Ref current = call_method(threading.get(), check(PyUnicode_InternFromString("current_thread")).get());
        if (main.get() != current.get()) {
            run_off_main_thread();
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
    ToolSignals(const ToolSignals&) = delete;
    ToolSignals& operator=(const ToolSignals&) = delete;
    ~ToolSignals() { leave(); }

    // The child is owned: the handlers are set back, and run for the
    // signals held, SIGTERM's first.
    void child_owned() {
        if (!holding_) return;
        holding_ = false;
        PyObject* signal_module = terminate_watch().signal_module.get();
        for (int i = 0; i < 2; ++i)
            if (handlers_[i]) set_signal_handler(signal_module, held_numbers[i], handlers_[i].get());
        for (int i : {1, 0}) {
            if (!handlers_[i] || !held[i]) continue;
            held[i] = false;
            Ref number = check(PyLong_FromLong(held_numbers[i]));
            call(handlers_[i].get(), {number.get(), Py_None});
        }
    }

private:
    void join_watch() {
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

    void hold() {
        PyObject* signal_module = terminate_watch().signal_module.get();
        held[0] = held[1] = false;
        Ref holder = check(PyCFunction_New(&hold_signal_def, nullptr));
        holding_ = true;
        for (int i = 0; i < 2; ++i) {
            Ref handler = signal_handler(signal_module, held_numbers[i]);
            if (!PyCallable_Check(handler.get())) continue;
            set_signal_handler(signal_module, held_numbers[i], holder.get());
            handlers_[i] = std::move(handler);
        }
    }

    void leave() noexcept {
        if (off_main_) {
            runs_off_main.fetch_sub(1);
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

    Ref handlers_[2];
    bool off_main_ = false, joined_ = false, holding_ = false;
};

}  // namespace

// --- the child run ---------------------------------------------------------

namespace {

// Where a start of a command runs: the working folder, and the file that
// the tool's name leads to (both differ for the same words once a thread of
// the program changes the working folder or PATH).
struct Origin {
    std::string folder, tool;
    bool operator==(const Origin&) const = default;
};

std::string file_system_text(PyObject* text) {
    Ref bytes = call(attr(lookup(names().os.get()).get(), names().fsencode.get()).get(), {text});
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Where a start of `command` runs now; nothing when that cannot be told (a
// working folder that was removed, say).
std::optional<Origin> origin_of(PyObject* command) {
    try {
        Ref os = lookup(names().os.get());
        Ref folder = check(PyObject_CallMethod(os.get(), "getcwd", nullptr));
        Ref path = environment_value("PATH");
        const std::optional<std::string> path_text =
            path.get() == Py_None ? std::nullopt : std::optional(file_system_text(path.get()));
        return Origin{file_system_text(folder.get()),
                      platform::tool_file(file_system_text(item(command, 0).get()),
                                          path_text ? path_text->c_str() : nullptr)};
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

}  // namespace

// Owns the running child for the length of the read. Every way the run ends
// goes through one shutdown: the child is ended at the operating-system
// level unless it has ended by itself, both helper threads are told to stop
// and joined, we close the read ends of both pipes, and the child is reaped.
struct ChildRun::State {
    State(std::unique_ptr<ToolSignals> signals, PyObject* child, const scan::Keys& keys)
        : signals_(std::move(signals)), child_(Ref::borrow(child)), handle_(platform::child_handle(child)) {
        register_child(handle_);
        try {
            stop_.emplace();
            if (stop_->failed()) {
                const int error = stop_->error();
                stop_.reset();
                platform::set_os_error(error);
                PyObject *type, *value, *tb;
                PyErr_Fetch(&type, &value, &tb);
                PyErr_NormalizeException(&type, &value, &tb);
                PyErr_Format(PyExc_OSError, "cannot make the stop signal for the probe tool's readers: %S", value);
                Py_XDECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
                fail();
            }
            try {
                stderr_.emplace(platform::pipe_end(attr(child, names().stderr_name.get()).get()), *stop_);
                output_.emplace(platform::pipe_end(attr(child, names().stdout_name.get()).get()), *stop_, keys);
            } catch (const std::system_error& e) {
                raise_text(PyExc_RuntimeError,
                           std::string("cannot start a thread to read the probe tool's output: ") + e.what());
            }
        } catch (...) {
            shutdown();
            throw;
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (!done_) shutdown();
    }

    bool finish() {
        const auto grace = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        while (platform::child_running(handle_) && std::chrono::steady_clock::now() - start < grace) {
            released([]() noexcept {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return 0;
            });
            check_signals();
        }
        const bool ended_here = platform::child_running(handle_);
        done_ = true;
        shutdown();
        if (PyErr_Occurred()) fail();
        stderr_said_ = stderr_->said();
        return ended_here;
    }

    void shutdown() noexcept {
        platform::kill_child(handle_);
        if (stop_) stop_->raise();
        if (output_) output_->join();
        if (stderr_) stderr_->join();
        Constants& k = names();
        for (PyObject* pipe : {k.stdout_name.get(), k.stderr_name.get()})
            keeping_first_error([&] { call_method(attr(child_.get(), pipe).get(), k.close.get()); });
        keeping_first_error([&] { call_method(child_.get(), k.wait.get()); });
        unregister_child(handle_);
    }

    std::unique_ptr<ToolSignals> signals_;  // from before the child starts until it is reaped
    Ref child_;
    platform::ChildHandle handle_ = 0;
    std::optional<platform::StopSignal> stop_;
    std::optional<StderrTail> stderr_;
    std::optional<OutputReader> output_;
    std::string stderr_said_;
    std::optional<Origin> origin_;  // where the child was started, when that held throughout its start
    bool done_ = false;
};

std::unique_ptr<ChildRun> ChildRun::start(PyObject* command, const scan::Keys& keys, PyObject* name) {
    Constants& k = names();
    auto signals = std::make_unique<ToolSignals>();
    const std::optional<Origin> origin = origin_of(command);
    Ref subprocess = lookup(k.subprocess.get());
    Ref pipe = attr(subprocess.get(), k.PIPE.get());
    Ref child = call_kw(attr(subprocess.get(), k.Popen.get()).get(), {command, pipe.get(), pipe.get(), k.utf8_text.get()},
                        k.kw_popen.get());
    std::unique_ptr<State> state;
    try {
        if (name != nullptr) store(name, child.get());
    } catch (const PyErrorPending&) {
        state = std::make_unique<State>(std::move(signals), child.get(), keys);  // ends the child
        throw;
    }
    state = std::make_unique<State>(std::move(signals), child.get(), keys);
    if (origin && origin_of(command) == origin) state->origin_ = origin;  // Popen lets other threads run
    state->signals_->child_owned();
    return std::unique_ptr<ChildRun>(new ChildRun(std::move(state)));
}

ChildRun::ChildRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildRun::~ChildRun() = default;

PyObject* ChildRun::child() const { return state_->child_.get(); }

bool ChildRun::runs(PyObject* command) const {
    if (!state_->origin_) return false;
    Ref args = attr(child(), names().args.get());
    if (check(PyObject_RichCompareBool(args.get(), command, Py_EQ)) != 1) return false;
    return origin_of(command) == state_->origin_;
}
bool ChildRun::next(Block& out) { return state_->output_->next(out); }
bool ChildRun::finish() { return state_->finish(); }
const std::string& ChildRun::stderr_said() const { return state_->stderr_said_; }

}  // namespace velgrin
