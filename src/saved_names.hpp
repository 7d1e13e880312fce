// The names of the files a run saves (VELGRIN_SAVE=1): never shared by two
// files of one batch, and marked with a stream asked for.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// The names a batch saves its files under, one for each of `videos` (a
// list), in order: a file's stem; its whole name where the stems of two
// files are the same (compared case-folded, as Windows and macOS compare
// file names); that name numbered, " (2)", " (3)", ..., where even that is
// taken.
Ref batch_saved_names(PyObject* videos);
// The name the files of the video charted next are saved under; null (as
// a single run has it) for the video's stem.
void use_saved_name(PyObject* name);
// The output folder, the video's saved name, the stream's mark (".a0" for
// VELGRIN_STREAM=a:0; none for the first video stream) and `ending`.
Ref saved_path(PyObject* video, const char* ending);
// The batch's own files: "summary", the stream's mark and `ending`.
Ref batch_saved_path(const char* ending);

}  // namespace velgrin
