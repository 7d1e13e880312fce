// The signals around a tool of the probe, from before its start to its
// reaping: SIGINT and SIGTERM held while it starts, and the process's one
// watch on SIGTERM while tools run.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// The signals around one tool, from before its start to its reaping: its
// share of the SIGTERM watch, and SIGINT and SIGTERM held while Popen runs,
// so that the start and the taking over of the child are one step (a
// handler that raised inside Popen, the program's, the interpreter's Ctrl-C
// or our SIGTERM watch, would leave the child running with no one to end
// it). Off the main thread it only counts the run (see park_runs_at_exit).
class ToolSignals {
public:
    ToolSignals();
    ToolSignals(const ToolSignals&) = delete;
    ToolSignals& operator=(const ToolSignals&) = delete;
    ~ToolSignals();

    // The child is owned: the handlers are set back, and run for the
    // signals held, SIGTERM's first.
    void child_owned();

private:
    void join_watch();
    void hold();
    void leave() noexcept;

    Ref handlers_[2];
    bool off_main_ = false, joined_ = false, holding_ = false;
};

}  // namespace velgrin
