// The interpreter's exit, seen from a thread of a run: the tools running,
// ended by a thread that finds the interpreter gone, and the exit handler
// that parks the runs off the main thread.
#include "interpreter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velgrin {

namespace {

// The children of the runs in progress, for a thread that finds the
// interpreter gone (see outlive_no_interpreter).
std::mutex running_children_lock;
std::vector<platform::ChildHandle>& running_children() {
    static auto* children = new std::vector<platform::ChildHandle>();  // never destroyed: threads may outlive exit
    return *children;
}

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

}  // namespace

void register_child(platform::ChildHandle child) {
    std::lock_guard lock(running_children_lock);
    running_children().push_back(child);
}

void unregister_child(platform::ChildHandle child) noexcept {
    std::lock_guard lock(running_children_lock);
    auto& children = running_children();
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

void begin_run_off_main_thread() {
    static bool registered = false;
    if (!registered) {
        Ref atexit = check(PyImport_ImportModule("atexit"));
        Ref handler = check(PyCFunction_New(&park_runs_at_exit_def, nullptr));
        call_method(atexit.get(), check(PyUnicode_InternFromString("register")).get(), {handler.get()});
        registered = true;
    }
    runs_off_main.fetch_add(1);
}

void end_run_off_main_thread() noexcept { runs_off_main.fetch_sub(1); }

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

}  // namespace velgrin
