// The one state record, and the ways into its parts.
#include "run_state.hpp"

namespace velgrin {

RunState& run_state() {
    // Deliberately never destroyed: its references outlive the interpreter.
    static RunState* record = new RunState();
    return *record;
}

InterpreterHandles& handles() { return run_state().handles; }
InternedNames& names() { return run_state().names; }
Settings& settings() { return run_state().settings; }
ProbeFacts& probe_facts() { return run_state().probe; }

}  // namespace velgrin
