// The phases of the run, in the order the run sequence calls them, grouped by
// the file that holds each.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// settings.cpp: before the first stage
void read_settings();

// inputs.cpp
void import_modules();           // 1
void bind_output_folder_name();  // 2
void read_dropped_file();        // 3
void bind_frame_lists();         // 4
void rebuild_video_paths();      // 5
void prepare_output_folder();    // 6
// The output folder's path as the run made it.
Ref output_folder();

// probe.cpp
void run_probe();  // 7

// aggregate.cpp
void frame_statistics();     // 8
void create_sum_seconds();   // 9
void sum_per_second();       // 10
void summarise();            // 11

// chart.cpp
void draw_chart();  // 12

}  // namespace velgrin
