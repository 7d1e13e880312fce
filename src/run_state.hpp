// The one state record of the process: the interpreter handles, the
// interned names, the settings, and what the probe stage leaves for the
// stages after it. One per process, never freed (its references must not be
// released after the interpreter has gone). Written only on the importing
// thread, under the interpreter lock.
#pragma once

#include <cstdint>
#include <string>

#include "handles.hpp"
#include "names.hpp"
#include "pyref.hpp"
#include "settings.hpp"

namespace velgrin {

// What the probe stage found, for the messages of the stages after it.
struct ProbeFacts {
    // The video the probe stage read, and the tool (null when none runs or
    // none was found).
    Ref video, tool;
    // What the probe tool said on its standard error (its first error lines
    // and its last line), kept for the message when no frame was read.
    std::string stderr_said;
    // Whether the probe tool had not ended a second after closing its
    // output, and was ended.
    bool tool_ended = false;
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
