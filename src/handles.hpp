// The interpreter objects the run holds for its length: the module, its
// namespace, and the built-ins it calls.
#pragma once

#include "pyref.hpp"

namespace velgrin {

struct InterpreterHandles {
    Ref module;     // set while a run is in progress and after a successful one
    Ref namespace_; // the module's attribute dictionary
    Ref builtins;
    Ref builtin_dict;
    Ref print;  // looked up on first use
    Ref filter, sum, range, round;
};

InterpreterHandles& handles();

}  // namespace velgrin
