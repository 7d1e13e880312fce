// What the totals (aggregate.cpp) give the stages after them.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "pyref.hpp"

namespace velgrin {

// The order of types: I, P and B (key and other for packets) first, in
// that order, then the rest by name.
bool type_before(PyObject* a, PyObject* b);

// The number of `label` in `numbers` (a dict of labels to ints), a label
// not met before taking the next number; second: whether it was new.
std::pair<std::size_t, bool> number_of(PyObject* numbers, PyObject* label);

// Each kind's kibibytes in each second, the windows of the per-second loop
// (`bounds`, seconds_list): a second's sizes start where the second before
// it ended (at the start after a None bound) and end at its own bound (at
// the end for None), of the first `counted` entries. Sizes are whole
// bytes, so each kind's sum, and the sum of those, is exact.
std::vector<std::vector<double>> sums_by_kind(PyObject* bounds, const std::vector<double>& kib,
                                              const std::vector<std::size_t>& kind_of, std::size_t kinds,
                                              Py_ssize_t seconds, Py_ssize_t counted);

}  // namespace velgrin
