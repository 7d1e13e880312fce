// The module namespace, the channel between the stages: each stage reads
// what the stages before it stored there, under the interned names.
#pragma once

#include <string>

#include "names.hpp"
#include "pyref.hpp"

namespace velgrin {

// Reads a name: the module namespace first, then the built-ins; NameError if
// neither has it. Returns a new reference.
Ref lookup(PyObject* name, Here here = Here::current());
void store(PyObject* name, PyObject* value, Here here = Here::current());

// The built-ins the run calls, from the built-in module.
void find_builtins();

// A path text in the file system's encoding, as the namespace's os.fsencode
// gives it ("" for None).
std::string file_system_text(PyObject* text);

}  // namespace velgrin
