// What the batch (batch.cpp) gives the other stages.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// The files a batch charts, in order: the dropped paths, each folder among
// them standing for the video files in it.
Ref batch_videos(PyObject* listed);
// The window's title for a chart named `name`: as it stands, but for the one
// chart of a batch of several, which says how many of how many were charted.
Ref window_title(PyObject* name);

}  // namespace velgrin
