// What a file that gives nothing to chart holds instead, asked of the probe
// tool once the run has failed on it, for a message that names the way out.
#pragma once

#include <string>

namespace velgrin {

// When the stream charted is the first video stream and that is a cover
// picture (an attached picture, as songs carry), ValueError saying so and
// naming VELGRIN_STREAM; otherwise nothing. Reads the tool and the video of
// the probe phase.
void refuse_a_cover_picture();
// When the file has no video stream but a sound stream: words naming
// VELGRIN_STREAM=a:0, for the message that no frame was read; empty
// otherwise.
std::string sound_only_note();

}  // namespace velgrin
