// The probe tool as a child process, from its start to its reaping: its two
// output streams read on threads of their own, and one shutdown for every
// way a run ends. A run holds one; a batch may hold several.
#pragma once

#include <memory>
#include <string>

#include "frame_scan.hpp"
#include "pyref.hpp"

namespace velgrin {

class ChildRun {
public:
    // Starts `command` (a list of words: the tool, then its arguments) with
    // subprocess.Popen, its output read as UTF-8 text, its error apart.
    // The start and the taking over of the child are one step: a Ctrl-C
    // or a SIGTERM that comes while Popen runs is held until the child is
    // owned, and then raised, so that the child is ended with the run.
    // While any tool of the process runs, a SIGTERM to the interpreter ends
    // the run (every tool with it), and once the last tool is ended and
    // reaped the interpreter ends as the signal asks. The child is stored in
    // the module namespace under `name` (when not null) as soon as it
    // exists.
    static std::unique_ptr<ChildRun> start(PyObject* command, const scan::Keys& keys, PyObject* name);
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun();

    // The Popen object.
    PyObject* child() const;

    // Whether the child runs `command` as a start of it now would: the same
    // words, from the same working folder, the tool's name leading to the
    // same file. A tool or a video named by a relative path is another
    // file once a thread of the program has changed the working folder or
    // PATH.
    bool runs(PyObject* command) const;

    // The next chunk of the tool's output into `out`; false at its end.
    // Waits with the interpreter lock released, taking it back at least
    // every 40 ms to run the signal handlers, so that Ctrl-C ends the read
    // whatever the tool does. A failed read raises OSError.
    bool next(scan::Block& out);

    // After the end of the output: a tool that has not ended is given a
    // second to end by itself and is then ended; the child is reaped, its
    // pipes closed. Returns whether the tool had to be ended.
    bool finish();

    // What the tool said on its standard error: its first error lines and
    // its last line (see StderrTail::said); valid after finish().
    const std::string& stderr_said() const;

    struct State;

private:
    explicit ChildRun(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velgrin
