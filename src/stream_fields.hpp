// The fields of a file's streams and of the file itself that the facts of
// a run are made of, as the probe tool prints them: plain C++, so that the
// native reader fills them from libavformat as the scan does from the text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velgrin {

namespace fact {
// The fields read, in the order of `keys`. The file block's duration and
// bit rate have the stream block's keys: they are the second of each, the
// tool printing the file block after every stream block.
enum Field : std::size_t {
    index,
    codec_type,
    codec_name,
    profile,
    width,
    height,
    r_frame_rate,
    avg_frame_rate,
    bit_rate,
    duration,
    bps_tag,      // Matroska's statistics tags, which mkvmerge writes
    bps_eng_tag,
    count
};
inline constexpr std::string_view keys[count] = {
    "index=",    "codec_type=", "codec_name=", "profile=",  "width=",   "height=",
    "r_frame_rate=", "avg_frame_rate=", "bit_rate=", "duration=", "TAG:BPS=", "TAG:BPS-eng=",
};
}  // namespace fact

// The fields of one stream, as the tool's texts ("" for a field not given).
struct StreamFields {
    std::array<std::string, fact::count> field;
};
struct FileFacts {
    std::vector<StreamFields> streams;
    std::string duration, bit_rate;  // the container's
    std::size_t filling = SIZE_MAX;  // the stream whose block the scan reads
};

}  // namespace velgrin
