// The interpreter lock released around waits, the signal handlers run,
// errors kept while a run is ended, and the interpreter's exit as the runs'
// threads meet it (interpreter.cpp).
#pragma once

#include <new>

#include "platform.hpp"
#include "pyref.hpp"

namespace velgrin {

// The tools running, which a thread that finds the interpreter exiting ends
// (see outlive_no_interpreter): each from its start to its reaping.
void register_child(platform::ChildHandle child);
void unregister_child(platform::ChildHandle child) noexcept;

// A run begins on a thread other than the main one, and ends: the first
// sees to it that an exit handler ends the tools and waits for such runs to
// park before the interpreter finalizes.
void begin_run_off_main_thread();
void end_run_off_main_thread() noexcept;

// Whether the interpreter is exiting. A thread other than the main one that
// asks for the interpreter lock then is ended by the interpreter at once
// (an unwinding that C++ cannot pass through safely).
bool interpreter_exiting() noexcept;

// Called, without the interpreter lock, by a thread that finds the
// interpreter exiting when it is about to take the lock back: ends every
// probe tool still running and waits for the process to end.
[[noreturn]] void outlive_no_interpreter() noexcept;

// Runs `work` with the interpreter lock released. It must not throw: no
// exception may unwind while the lock is not held.
template <class Work>
auto released(Work&& work) noexcept {
    static_assert(noexcept(work()), "work done without the interpreter lock must not throw");
    PyThreadState* state = PyEval_SaveThread();
    auto result = work();
    if (interpreter_exiting()) outlive_no_interpreter();
    PyEval_RestoreThread(state);
    return result;
}

// Runs the interpreter's signal handlers; a Ctrl-C raises KeyboardInterrupt.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) fail();
}

// Runs one step of a shutdown with the run's error kept. The first error is
// the one reported, but what a step raises that is no Exception (a Ctrl-C,
// a SystemExit from the program's own signal handler) is never dropped for
// an Exception: it replaces it, as it would in plain Python.
template <class Step>
inline void keeping_first_error(Step&& step) noexcept {
    ErrorScope first;
    try {
        step();
    } catch (const PyErrorPending&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception while ending a run");
    }
    if (!PyErr_Occurred()) return;
    const bool ends_the_run = !PyErr_ExceptionMatches(PyExc_Exception);
    if (!first.holds() || (ends_the_run && first.holds_an_exception()))
        first.drop();  // the step's error stands
    else
        PyErr_Clear();
}

}  // namespace velgrin
