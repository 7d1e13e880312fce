// The opt-in settings of a run, read once before the first stage
// (settings.cpp).
#pragma once

#include <string>

namespace velgrin {

struct Settings {
    bool probe_packets = false;  // VELGRIN_PROBE=packets (or native)
    bool probe_native = false;   // VELGRIN_PROBE=native: the packets read in-process
    bool save_results = false;   // VELGRIN_SAVE=1
    std::string probe_threads;   // VELGRIN_THREADS: "0" (auto), a count, or empty
    bool batch = false;          // VELGRIN_ALL=1
    bool frame_types = false;    // VELGRIN_TYPES=1
    std::string stream;          // VELGRIN_STREAM: a stream specifier, or empty for v:0
    std::string view = "seconds";  // VELGRIN_VIEW: seconds, gop or frames
    bool view_set = false;         // VELGRIN_VIEW was given: the readout too
    std::string unit = "KiB";      // VELGRIN_UNIT: KiB, kbit or Mbit
    // VELGRIN_RANGE: the stretch charted, in seconds; NaN for an end left out.
    bool has_range = false;
    std::string range_text;
    double range_from = 0.0, range_to = 0.0;
    long peak_seconds = 0;  // VELGRIN_PEAK: the window of the peak, 0 for none
    bool clock = false;     // VELGRIN_CLOCK=1: the long chart's look
    // Whether the probe reads each entry's type: for the split by type and
    // for the views that need the key frames or the types.
    bool types_read() const;  // view_kinds.cpp
};

Settings& settings();

}  // namespace velgrin
