// What the chart's files (chart.cpp, the views) give the batch: a file's
// own chart, its line in the comparison chart, and the values it is
// summarised by.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// chart.cpp
// The chart of one video (the title its path); saved with VELGRIN_SAVE=1;
// shown when `show`. A chart not shown is a file of a batch, drawn on the
// figure kept from the file before where there is one (the plain chart).
void draw_single_chart(PyObject* video, bool show);
// The clip has a whole second to chart, or ValueError.
void require_a_whole_second();
// In a batch with VELGRIN_RANGE: one line on standard error when the range
// holds none of the film in the namespace, whose `line` in the comparison
// chart is given; its own chart then shows the stretch asked for, empty (a
// single run refuses such a range).
void tell_when_the_range_misses(PyObject* video, PyObject* line);
// That line, or null when there is none to tell.
Ref range_miss_line(PyObject* video, PyObject* line);

// view_seconds.cpp
// The seconds drawn (from the one that holds the first frame) and their
// totals, of the run in the namespace.
Ref drawn_totals_and_seconds(Ref& seconds);
// With VELGRIN_TYPES=1: each type's share of the charted bytes (those of
// the seconds drawn), a dict in the order of typed_totals.
Ref type_shares();
// A file's line in the comparison chart, from the run in the namespace, in
// the view chosen: (x, y, label, steps), see view.hpp.
Ref comparison_line(PyObject* name);
// Several videos in one chart: `series` a list of comparison lines.
void draw_comparison_chart(PyObject* title, PyObject* series);

// view_peak.cpp
// The peak of the run in the namespace, as find_peak bound it.
Ref run_peak();

}  // namespace velgrin
