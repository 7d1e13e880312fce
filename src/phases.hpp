// The phases of the run, in the order the run sequence calls them, grouped by
// the file that holds each.
#pragma once

#include <memory>

#include "pyref.hpp"

namespace velgrin {

class ChildRun;

// settings.cpp: before the first stage
void read_settings();

// inputs.cpp
void import_standard_modules();  // 1: subprocess, sys, Path, os, re
void import_plotting_modules();  // 1: np, plt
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
// The tool started on the video before numpy and Matplotlib load, when the
// video and the tool can be told then; null otherwise (the probe phase then
// starts it, or raises what it raises).
std::unique_ptr<ChildRun> start_probe_early();
void run_probe(std::unique_ptr<ChildRun> early);  // 7

// aggregate.cpp
void frame_statistics();     // 8
void create_sum_seconds();   // 9
void sum_per_second();       // 10
void summarise();            // 11

// chart.cpp
void draw_chart();  // 12

}  // namespace velgrin
