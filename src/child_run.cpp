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

// --- signals while the tool runs -------------------------------------------

// The signals that came while Popen ran, held until the child was owned.
bool held_interrupt = false, held_terminate = false, terminated = false;

PyObject* hold_signal(PyObject*, PyObject* args) {
    int number = 0;
    PyObject* frame = nullptr;
    if (!PyArg_ParseTuple(args, "iO", &number, &frame)) return nullptr;
    (number == SIGTERM ? held_terminate : held_interrupt) = true;
    Py_RETURN_NONE;
}

// SIGTERM while the tool runs: the run is ended (the tool with it), and the
// interpreter then ends as the signal's default asks (see ~SignalWatch).
PyObject* end_on_terminate(PyObject*, PyObject*) {
    terminated = true;
    PyErr_SetString(PyExc_SystemExit, "velgrin: ended by SIGTERM");
    return nullptr;
}

PyMethodDef hold_signal_def = {"velgrin_hold_signal", hold_signal, METH_VARARGS, nullptr};
PyMethodDef end_on_terminate_def = {"velgrin_end_on_terminate", end_on_terminate, METH_VARARGS, nullptr};

// Sets and restores the interpreter's handlers of SIGINT and SIGTERM around
// a child's run, on the main thread only (the only one that may set them,
// and the one that runs them). A handler the program set itself is left
// alone, except that SIGINT's is held while Popen runs.
class SignalWatch {
public:
    SignalWatch() {
        Ref threading = check(PyImport_ImportModule("threading"));
        Ref main = call_method(threading.get(), check(PyUnicode_InternFromString("main_thread")).get());
        Ref current = call_method(threading.get(), check(PyUnicode_InternFromString("current_thread")).get());
        if (main.get() != current.get()) {
            run_off_main_thread();
            off_main_ = true;
            return;
        }
        signal_ = check(PyImport_ImportModule("signal"));
        interrupt_ = get(SIGINT);
        terminate_ = get(SIGTERM);
        Ref default_action = attr(signal_.get(), check(PyUnicode_InternFromString("SIG_DFL")).get());
        watch_terminate_ = check(PyObject_RichCompareBool(terminate_.get(), default_action.get(), Py_EQ)) == 1;
        hold_interrupt_ = PyCallable_Check(interrupt_.get()) != 0;
        held_interrupt = held_terminate = terminated = false;
        Ref holder = check(PyCFunction_New(&hold_signal_def, nullptr));
        if (hold_interrupt_) set(SIGINT, holder.get());
        if (watch_terminate_) set(SIGTERM, holder.get());
        holding_ = true;
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The child is owned: SIGINT is the program's again, SIGTERM ends the
    // run, and a signal held meanwhile is raised now.
    void child_owned() {
        if (!holding_) return;
        holding_ = false;
        if (hold_interrupt_) set(SIGINT, interrupt_.get());
        if (watch_terminate_) set(SIGTERM, check(PyCFunction_New(&end_on_terminate_def, nullptr)).get());
        raise_held();
    }

    ~SignalWatch() {
        if (off_main_) runs_off_main.fetch_sub(1);
        if (!signal_) return;
        keeping_first_error([this] {
            if (hold_interrupt_ && holding_) set(SIGINT, interrupt_.get());
            if (watch_terminate_) set(SIGTERM, terminate_.get());
            if (holding_) raise_held();
        });
        if (terminated || held_terminate) {
            // The run is over and its tool reaped: end as SIGTERM would have.
            std::fflush(nullptr);
            std::raise(SIGTERM);
        }
    }

private:
    void raise_held() {
        if (held_terminate) {
            terminated = true;
            PyErr_SetString(PyExc_SystemExit, "velgrin: ended by SIGTERM");
            fail();
        }
        if (held_interrupt) {
            held_interrupt = false;
            Ref number = check(PyLong_FromLong(SIGINT));
            call(interrupt_.get(), {number.get(), Py_None});
        }
    }

    Ref get(int number) {
        Ref value = check(PyLong_FromLong(number));
        return call_method(signal_.get(), check(PyUnicode_InternFromString("getsignal")).get(), {value.get()});
    }
    void set(int number, PyObject* handler) {
        Ref value = check(PyLong_FromLong(number));
        call_method(signal_.get(), check(PyUnicode_InternFromString("signal")).get(), {value.get(), handler});
    }

    Ref signal_, interrupt_, terminate_;
    bool hold_interrupt_ = false, watch_terminate_ = false, holding_ = false, off_main_ = false;
};

}  // namespace

// --- the child run ---------------------------------------------------------

// Owns the running child for the length of the read. Every way the run ends
// goes through one shutdown: the child is ended at the operating-system
// level unless it has ended by itself, both helper threads are told to stop
// and joined, we close the read ends of both pipes, and the child is reaped.
struct ChildRun::State {
    State(std::unique_ptr<SignalWatch> signals, PyObject* child, const scan::Keys& keys)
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

    std::unique_ptr<SignalWatch> signals_;  // set before the child starts, restored after it is reaped
    Ref child_;
    platform::ChildHandle handle_ = 0;
    std::optional<platform::StopSignal> stop_;
    std::optional<StderrTail> stderr_;
    std::optional<OutputReader> output_;
    std::string stderr_said_;
    bool done_ = false;
};

std::unique_ptr<ChildRun> ChildRun::start(PyObject* command, const scan::Keys& keys, PyObject* name) {
    Constants& k = names();
    auto signals = std::make_unique<SignalWatch>();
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
    state->signals_->child_owned();
    return std::unique_ptr<ChildRun>(new ChildRun(std::move(state)));
}

ChildRun::ChildRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildRun::~ChildRun() = default;

PyObject* ChildRun::child() const { return state_->child_.get(); }
bool ChildRun::next(Block& out) { return state_->output_->next(out); }
bool ChildRun::finish() { return state_->finish(); }
const std::string& ChildRun::stderr_said() const { return state_->stderr_said_; }

}  // namespace velgrin
