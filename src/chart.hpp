// What the chart's files (chart.cpp, chart_comparison.cpp, the views)
// give the batch: a file's own chart, its line in the comparison chart,
// the comparison chart, and the values a file is summarised by.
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

// chart_comparison.cpp
// Several videos in one chart: `series` a list of comparison lines.
void draw_comparison_chart(PyObject* title, PyObject* series);
// The same a file at a time: each line added to the chart (the first
// makes its figure, not yet the namespace's), then the chart finished as
// draw_comparison_chart finishes it, or dropped (its figure closed).
void add_to_comparison_chart(PyObject* line);
void finish_comparison_chart(PyObject* title);
void drop_comparison_chart() noexcept;
// Whether a line has been added since the chart was last finished or
// dropped.
bool comparison_chart_begun();

// view_peak.cpp
// The peak of the run in the namespace, as find_peak bound it.
Ref run_peak();

}  // namespace velgrin
