// The run's lines on the console.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// One console line: the built-in print of one object.
void print_one(PyObject* obj, Here here = Here::current());

// One line on standard error (`line` ends with its line end), flushed;
// nothing without a standard error.
void tell_on_stderr(PyObject* line);

}  // namespace velgrin
