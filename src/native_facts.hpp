// What libavformat reports of a file, as the probe tool prints it: a time,
// and the fields of the streams and of the file.
#pragma once

#include <cstdint>

#include "native_library.hpp"
#include "stream_fields.hpp"

namespace velgrin::native {

#ifdef VELGRIN_HAVE_FFMPEG

// A time as the tool gives it; false for N/A (no stamp, or a duration of 0).
bool tool_time(std::int64_t stamp, AVRational base, bool duration, double& out);

// The fields of the stream `chosen`, or of every stream for -1, and the
// container's length and bit rate.
FileFacts file_facts(const Library& l, const AVFormatContext& input, int chosen);

#endif

}  // namespace velgrin::native
