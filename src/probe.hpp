// What the probe stage's files give the other stages: the early start on
// a batch's files, the batch's policy, and the type of an untyped entry.
#pragma once

#include <memory>
#include <vector>

#include "pyref.hpp"

namespace velgrin {

class ProbeSource;

// The type of an entry the tool gave none (with VELGRIN_TYPES=1): "?" for a
// frame, "other" for a packet.
Ref untyped_entry();

// How many tools a batch runs at once: the machine's cores.
Py_ssize_t tools_side_by_side();

// The tool started on `video`, or null when it cannot be started now (the
// probe phase then meets the cause and raises it).
std::unique_ptr<ProbeSource> start_probe_on(PyObject* video);

// Ends and joins, as soon as the files to chart are known (`videos`, in
// order), each read the early start began on a file that is not the one in
// its place: a word the rebuild discarded or changed.
void end_unused_early_starts(std::vector<std::unique_ptr<ProbeSource>>& early, PyObject* videos);

}  // namespace velgrin
