// What the totals (aggregate.cpp) give the stages after them.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// The order of types: I, P and B (key and other for packets) first, in
// that order, then the rest by name.
bool type_before(PyObject* a, PyObject* b);

}  // namespace velgrin
