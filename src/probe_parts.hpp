// The parts of the probe stage that its files share: the command and line 1
// (probe_command.cpp), the native reader's driver (probe_native.cpp), the
// early start (early_start.cpp) and the tool's run (probe.cpp).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame_scan.hpp"
#include "native_read.hpp"
#include "platform.hpp"
#include "pyref.hpp"

namespace velgrin {

// A path text in the file system's encoding ("" for None).
std::string file_system_text(PyObject* text);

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

// The reads started before their probe phase, each under its file's path:
// the early start's and those a batch starts ahead. A run that fails leaves
// its reads here; they are stopped when the next run starts, or at exit.
std::vector<std::pair<std::string, std::unique_ptr<native::NativeRead>>>& native_reads_ahead();
std::unique_ptr<native::NativeRead> start_native_read(const std::string& path);

// The probe stage with the native reader. `given`: the video was given by a
// batch.
void run_native_probe(PyObject* video, bool given);

}  // namespace velgrin
