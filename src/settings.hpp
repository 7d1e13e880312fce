// The opt-in settings: environment variables, each defined once in the table
// of settings.cpp, from which they are read, --help lists them and the docs
// are checked. Without any of them the run is the plain one.
#pragma once

#include <string>

#include "pyref.hpp"

namespace velgrin {

// VELGRIN_PROBE: the frame probe (the tool decodes every frame), the packet
// probe (the tool reads the container's packets) or the native reader (the
// same packets read in-process with libavformat).
enum class ProbeKind { frames, packets, native };
// VELGRIN_VIEW: what the chart draws; each view's entry in the table of
// views (view_kinds.cpp), in this order.
enum class ViewId { seconds, gop, frames };
// VELGRIN_UNIT: the chart's and the saved files' unit; each unit's entry in
// the table of units (view_shared.cpp), in this order.
enum class UnitId { kib, kbit, mbit };

// The settings of this run, as read when it starts; each member's default is
// the plain run's.
struct Settings {
    ProbeKind probe = ProbeKind::frames;  // VELGRIN_PROBE
    bool save_results = false;            // VELGRIN_SAVE=1
    std::string probe_threads;            // VELGRIN_THREADS: "0" (auto), a count, or empty
    bool batch = false;                   // VELGRIN_ALL=1
    bool frame_types = false;             // VELGRIN_TYPES=1
    std::string stream;                   // VELGRIN_STREAM: a stream specifier, "all", or empty for v:0
    bool all_streams = false;             // VELGRIN_STREAM=all: every stream, stacked
    bool stream_facts = false;            // VELGRIN_FACTS=1: the stream's facts beside the figures
    ViewId view = ViewId::seconds;        // VELGRIN_VIEW
    bool view_set = false;                // VELGRIN_VIEW was given: the readout too
    UnitId unit = UnitId::kib;            // VELGRIN_UNIT
    // VELGRIN_RANGE: the stretch charted, in seconds; NaN for an end left out.
    bool has_range = false;
    std::string range_text;
    double range_from = 0.0, range_to = 0.0;
    long peak_seconds = 0;  // VELGRIN_PEAK: the window of the peak, 0 for none
    bool clock = false;     // VELGRIN_CLOCK=1: the long chart's look
    // VELGRIN_DRAWERS: the processes a saving batch draws its files' charts
    // in, beside the importing thread; 0 for none (each drawn in turn on
    // the importing thread), -1 for auto (one a usable core, as many as the
    // files pay for).
    long drawers = 0;

    // Whether the records are packets (the packet probe's or the native
    // reader's), not decoded frames.
    bool reads_packets() const { return probe != ProbeKind::frames; }
    // Whether the probe reads each entry's type: for the split by type and
    // for the views that need the key frames or the types.
    bool types_read() const;  // view_kinds.cpp
};

Settings& settings();

// The one reader of the environment: os.environ's value for `name`, or None.
// Read through the interpreter, which sees what a launcher set.
Ref environment_value(const char* name);

// The settings as this run reads them, for a drawer of its batch
// (drawers.cpp): each setting's text by its name, the probe as the run
// resolved it (quick: the probe it chose), VELGRIN_DRAWERS left out.
Ref settings_for_a_drawer();

// VELGRIN_FFPROBE, or None: read where the tool is looked for, so that the
// probe sees a change made while the imports ran.
Ref probe_tool_setting();

// The settings' part of the --help text: a heading, then each setting with
// the values it takes and what it does.
std::string settings_usage();

}  // namespace velgrin
