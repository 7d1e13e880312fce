// The probe command and line 1 (probe_command.cpp), shared by the probe
// sources and the probe stage.
#pragma once

#include <string>

#include "frame_scan.hpp"
#include "platform.hpp"
#include "pyref.hpp"

namespace velgrin {

// Prints line 1. A path with letters the console cannot show (a console on
// a code page without them, output sent to a file) is printed with those
// letters escaped, as backslashreplace writes them; the values keep the path.
void print_shown(PyObject* text);

// The probe command for a video: the tool as found, the words it is run
// with, and the text line 1 shows.
struct ProbeCommand {
    platform::ToolSearch search;
    Ref tool, words, shown;
};
ProbeCommand probe_command(PyObject* video);

// The keys the scan reads from each record of the probe's output.
const scan::Keys& probe_keys();

// A plain run charts the first of the dropped files; when others were
// dropped too (paths that exist), one line on standard error says how to
// chart them all.
void tell_about_the_others(PyObject* listed);

}  // namespace velgrin
