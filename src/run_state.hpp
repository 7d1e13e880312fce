// The one state record of the process: the interpreter handles, the
// interned names, the settings, and what the probe stage leaves for the
// stages after it. One per process, never freed (its references must not be
// released after the interpreter has gone). Written only on the importing
// thread, under the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>

#include "handles.hpp"
#include "names.hpp"
#include "probe_source.hpp"
#include "pyref.hpp"
#include "settings.hpp"

namespace velgrin {

// What the probe stage found, for the stages after it.
struct ProbeFacts {
    // The video the probe stage read, and the probe tool as found (null
    // when none was found): the tool asked what the file holds when nothing
    // could be charted.
    Ref video, tool;
    // The source it read, finished: for the message when no record was
    // read.
    std::unique_ptr<ProbeSource> source;
};

struct RunState {
    std::int64_t main_interpreter_id = -1;
    bool names_ready = false;
    InterpreterHandles handles;
    InternedNames names;
    Settings settings;
    ProbeFacts probe;
    // The second that the per-second loop's first total stands for: 0, or
    // the first frame's second when that frame is over a second before 0.
    long long first_second = 0;
};

RunState& run_state();
ProbeFacts& probe_facts();

}  // namespace velgrin
