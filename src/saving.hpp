// The files a run saves (VELGRIN_SAVE=1): each written whole beside its
// place and only then put there, and the lines that say where they went.
#pragma once

#include <string>

#include "pyref.hpp"

namespace velgrin {

class ChartView;

// Writes `text` in UTF-8, line ends as they stand, to a new file in the
// folder of `path`, and puts that file in place of the one at `path` once
// it is whole and closed (os.replace). A write that fails leaves the file
// at `path` as it was and removes the new one; its OSError is raised again
// as "cannot write WHAT to PATH: ...".
void save_text(PyObject* path, const char* what, PyObject* text);
// The figure as a PNG at `path`, saved the same way.
void save_figure(PyObject* figure, PyObject* path, const char* what);

// The chart of `video` as it is shown, NAME.TAG.png (TAG the view's), and
// the view's own files beside it.
void save_chart(PyObject* video, const ChartView& view);
// NAME.bitrate.csv: a header line, then the chart's second and that
// second's total in the unit, from the second that holds the first frame
// (the seconds before it are no part of the film); with VELGRIN_TYPES=1 a
// column a type after the total, with every stream a column a stream.
void save_totals(PyObject* video);

// A time as the probe tool writes one: six decimals.
std::string time_field(double seconds);
// A number in the shortest form that reads back as the same float (repr).
std::string number_field(double value);

// A drawer's files: the paths it saved since it was last asked (a list),
// and the batch adding them to its own count, which names each once.
Ref take_batch_saved();
void add_batch_saved(PyObject* paths);

// A batch says where its files went once, when they are all saved: the
// count and the folder. Nothing when it saved none.
void tell_batch_saves();

}  // namespace velgrin
