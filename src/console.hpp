// The run's lines on the console.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// One console line: the built-in print of one object.
void print_one(PyObject* obj, Here here = Here::current());

}  // namespace velgrin
