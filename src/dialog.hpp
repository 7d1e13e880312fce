// The file dialog that asks for the videos when none was given.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// The paths chosen in Tk's file dialog (one, or `several`), a list of texts
// in the system's own form, empty when the dialog was cancelled; null when no
// dialog can be shown (no Tk, no display for it, or MPLBACKEND naming a back
// end that draws no window).
Ref choose_videos(bool several);

}  // namespace velgrin
