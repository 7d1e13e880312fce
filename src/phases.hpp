// The phases of the run, in the order the run sequence calls them, grouped by
// the file that holds each.
#pragma once

#include <memory>
#include <vector>

#include "pyref.hpp"

namespace velgrin {

class ChildRun;

// settings.cpp: before the first stage
void read_settings();

// inputs.cpp
void import_standard_modules();  // 1: subprocess, sys, Path, os, re
void import_plotting_modules();  // 1: np, plt
// -h or --help, or --version, answered (SystemExit); with nothing given, the
// videos asked for.
void answer_help_or_ask_for_videos();
void bind_output_folder_name();  // 2
void read_dropped_file();        // 3
void bind_frame_lists();         // 4
void rebuild_video_paths();      // 5
void prepare_output_folder();    // 6
// The output folder's path as the run made it.
Ref output_folder();
// The video paths as phase 5 rebuilds them, binding nothing; null when no
// video was given. Needs the standard modules.
Ref video_paths_unbound();

// probe.cpp
// The tool started on the video before numpy and Matplotlib load (in a
// batch, on as many videos as it probes side by side), when the video and
// the tool can be told then; a null entry, or none, otherwise (the probe
// phase then starts it, or raises what it raises).
std::vector<std::unique_ptr<ChildRun>> start_probes_early();
// The type of an entry the tool gave none (with VELGRIN_TYPES=1): "?" for a
// frame, "other" for a packet.
Ref untyped_entry();
// How many tools a batch runs at once: the machine's cores.
Py_ssize_t tools_side_by_side();
// `video`: the video to probe; null for listed item 0.
void run_probe(std::unique_ptr<ChildRun> early, PyObject* video = nullptr);  // 7
// The tool started on `video`, or null when it cannot be started now (the
// probe phase then meets the cause and raises it).
std::unique_ptr<ChildRun> start_probe_on(PyObject* video);

// aggregate.cpp
void frame_statistics();     // 8
void create_sum_seconds();   // 9
void sum_per_second();       // 10
// With VELGRIN_TYPES=1, typed_totals: each type's KiB in each second.
void sum_types_per_second();
// The order of types: I, P and B (key and other for packets) first, in
// that order, then the rest by name.
bool type_before(PyObject* a, PyObject* b);
void summarise();            // 11
// The second that summed_list's first total stands for, as newl holds it:
// 0, or the first frame's second for a film that starts over a second
// before 0.
long long summed_from();

// view_kinds.cpp: the data of the view chosen (with VELGRIN_VIEW=gop,
// gop_list: see view_gop.cpp), after the totals.
void make_view_data();
// view_peak.cpp
// With VELGRIN_PEAK=N, peak: (start, KBps), the first N seconds in a row
// with the highest average. A film of fewer whole seconds is refused; in a
// batch (`video` given) it is a file like any other, with peak None and one
// line on standard error.
void find_peak(PyObject* video = nullptr);
// The peak of the run in the namespace, as find_peak bound it.
Ref run_peak();

// chart.cpp (each view in a view_*.cpp of its own)
void draw_chart();  // 12
// The chart of one video (the title its path); saved with VELGRIN_SAVE=1;
// shown when `show`.
void draw_single_chart(PyObject* video, bool show);
// The clip has a whole second to chart, or ValueError.
void require_a_whole_second();
// In a batch with VELGRIN_RANGE: one line on standard error when the range
// holds none of the film in the namespace, whose `line` in the comparison
// chart is given; its own chart then shows the stretch asked for, empty (a
// single run refuses such a range).
void tell_when_the_range_misses(PyObject* video, PyObject* line);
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

// batch.cpp: every dropped file, with VELGRIN_ALL=1
void run_batch(std::vector<std::unique_ptr<ChildRun>> early);
// The files a batch charts, in order: the dropped paths, each folder among
// them standing for the video files in it.
Ref batch_videos(PyObject* listed);
// The window's title for a chart named `name`: as it stands, but for the one
// chart of a batch of several, which says how many of how many were charted.
Ref window_title(PyObject* name);
// One line on standard error, flushed; nothing without a standard error.
void tell_on_stderr(PyObject* line);

}  // namespace velgrin
