// What the input stages (inputs.cpp) give the stages after them.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// The output folder's path as the run made it.
Ref output_folder();
// The video paths as phase 5 rebuilds them, binding nothing; null when no
// video was given. Needs the standard modules.
Ref video_paths_unbound();

}  // namespace velgrin
