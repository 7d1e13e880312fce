// The stages of the run, in the order the run sequence calls them, grouped by
// the file that holds each: their entry points only. What the stages' files
// share beside them is in each file's own header (inputs.hpp, probe.hpp,
// aggregate.hpp, chart.hpp, batch.hpp).
#pragma once

#include <memory>
#include <vector>

#include "pyref.hpp"

namespace velgrin {

class ProbeSource;
class Drawers;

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

// early_start.cpp
// The tool started on the video before numpy and Matplotlib load (in a
// batch, on as many videos as it probes side by side), when the video and
// the tool can be told then; a null entry, or none, otherwise (the probe
// stage then starts it, or raises what it raises).
std::vector<std::unique_ptr<ProbeSource>> start_probes_early();
// probe.cpp
// `video`: the video to probe; null for listed item 0.
void run_probe(std::unique_ptr<ProbeSource> early, PyObject* video = nullptr);  // 7

// aggregate.cpp
void frame_statistics();     // 8
void create_sum_seconds();   // 9
void sum_per_second();       // 10
// With VELGRIN_TYPES=1, typed_totals: each type's KiB in each second.
void sum_types_per_second();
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

// chart.cpp (each view in a view_*.cpp of its own)
void draw_chart();  // 12

// batch.cpp: every dropped file, with VELGRIN_ALL=1; `drawers`: those
// started with the early start (VELGRIN_DRAWERS), or null.
void run_batch(std::vector<std::unique_ptr<ProbeSource>> early, std::unique_ptr<Drawers> drawers);

// module.cpp: the one list of the stages that make a file's data, from its
// probe (7) to the peak, run by the single run and by each file of a batch.
// `early`: the tool the early start began on the file, or null; `video`:
// the file, null for listed item 0.
void run_file_stages(std::unique_ptr<ProbeSource> early, PyObject* video);

}  // namespace velgrin
