// What a file's chart (chart.cpp) and the comparison chart of a batch
// (chart_comparison.cpp) share: the title, and the window the figure opens.
#pragma once

#include <utility>

#include "pyref.hpp"

namespace velgrin {

// Unpacks exactly two values, with the interpreter's messages otherwise.
std::pair<Ref, Ref> unpack_two(PyObject* value);
// The chart's title: the path as it stands, and the stream when one was
// asked for.
Ref chart_title(PyObject* video);
// The figure's window named for the video's file; the title made smaller
// when it is wider than the figure, and drawn in the system's fonts where
// its own lack its letters.
void fit_title(PyObject* fig, PyObject* axes, PyObject* path);
// Says on standard error why no window will open, when Matplotlib chose a
// back end that draws none by itself.
void tell_when_no_window(PyObject* fig);

}  // namespace velgrin
