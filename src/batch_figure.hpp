// The figure of a batch's saved charts: the plain chart of each file drawn
// on one figure, its axes renewed for the next file, while the figure is as
// it was made (batch_figure.cpp says why).
#pragma once

#include <optional>
#include <utility>

#include "pyref.hpp"

namespace velgrin {

// For a file of a batch (`batch_file`): the figure and axes kept from the
// file before, renewed, or nothing (the chart then makes its own). Either
// way the figure drawn before is let go.
std::optional<std::pair<Ref, Ref>> take_kept_figure(bool batch_file);
// The figure just made for a file of a batch, kept for the next file
// afterwards when `keepable` (the plain chart) and still as it was made.
void hold_batch_figure(PyObject* fig, PyObject* ax, bool keepable);
// After a file of a batch is saved: its figure kept for the next file where
// it is as a new one would be but for its axes, else closed.
void keep_batch_figure();
// After a file of a batch failed: the figure drawn for it, if one was
// made, closed, so that the batch's window shows none of it.
void close_failed_file_figure();
// Once a batch's files are saved: the figure kept for them closed.
void close_batch_figure();

}  // namespace velgrin
