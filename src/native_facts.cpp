// What libavformat reports of a file, as the probe tool prints it: its
// times (as the tool's text of them reads back), and the fields of the
// streams and of the file.
#include "native_facts.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "native_read.hpp"

namespace velgrin::native {

double tool_seconds(std::int64_t stamp, int num, int den) {
    const double seconds = static_cast<double>(stamp) * (num / static_cast<double>(den));
    // Below 2^33 s the micro-seconds are an exact integer in a double, and
    // the text's value is that integer, rounded as printf rounds (to the
    // nearest, ties to even, on the exact value), over a million: the error
    // of the product (by fma) settles the halves that the product alone
    // cannot tell apart.
    if (std::fabs(seconds) < 8589934592.0) {
        const double micro = seconds * 1e6;
        const double error = std::fma(seconds, 1e6, -micro);
        double whole = std::nearbyint(micro);
        const double part = micro - whole;
        if (part == 0.5 && error > 0) whole += 1;
        if (part == -0.5 && error < 0) whole -= 1;
        return whole == 0 ? std::copysign(0.0, seconds) : whole / 1e6;
    }
    char text[400];
    double value = seconds;
    const auto printed = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 6);
    if (printed.ec == std::errc{}) std::from_chars(text, printed.ptr, value);
    return value;
}

#ifdef VELGRIN_HAVE_FFMPEG

bool tool_time(std::int64_t stamp, AVRational base, bool duration, double& out) {
    if (duration ? stamp == 0 : stamp == AV_NOPTS_VALUE) return false;
    out = tool_seconds(stamp, base.num, base.den);
    return true;
}

namespace {

// A rational as the tool prints it: 25/1, 0/0.
std::string ratio_text(AVRational value) { return std::to_string(value.num) + "/" + std::to_string(value.den); }

// The fields of a stream as the probe tool prints them with -show_streams.
StreamFields stream_fields(const Library& l, const AVStream& st) {
    StreamFields s;
    const AVCodecParameters& codec = *st.codecpar;
    s.field[fact::index] = std::to_string(st.index);
    switch (codec.codec_type) {
        case AVMEDIA_TYPE_VIDEO: s.field[fact::codec_type] = "video"; break;
        case AVMEDIA_TYPE_AUDIO: s.field[fact::codec_type] = "audio"; break;
        case AVMEDIA_TYPE_SUBTITLE: s.field[fact::codec_type] = "subtitle"; break;
        case AVMEDIA_TYPE_DATA: s.field[fact::codec_type] = "data"; break;
        case AVMEDIA_TYPE_ATTACHMENT: s.field[fact::codec_type] = "attachment"; break;
        default: s.field[fact::codec_type] = "unknown"; break;
    }
    const AVCodecDescriptor* descriptor = l.descriptor(codec.codec_id);
    s.field[fact::codec_name] = descriptor != nullptr ? descriptor->name : "unknown";
    s.field[fact::profile] = "unknown";
    if (descriptor != nullptr && descriptor->profiles != nullptr)
        for (const AVProfile* profile = descriptor->profiles; profile->profile != FF_PROFILE_UNKNOWN; ++profile)
            if (profile->profile == codec.profile) s.field[fact::profile] = profile->name;
    if (codec.codec_type == AVMEDIA_TYPE_VIDEO) {
        s.field[fact::width] = std::to_string(codec.width);
        s.field[fact::height] = std::to_string(codec.height);
    }
    s.field[fact::r_frame_rate] = ratio_text(st.r_frame_rate);
    s.field[fact::avg_frame_rate] = ratio_text(st.avg_frame_rate);
    s.field[fact::bit_rate] = codec.bit_rate > 0 ? std::to_string(codec.bit_rate) : "N/A";
    double seconds = 0.0;
    s.field[fact::duration] = tool_time(st.duration, st.time_base, false, seconds) ? std::to_string(seconds) : "N/A";
    for (const auto& [which, key] : {std::pair{fact::bps_tag, "BPS"}, std::pair{fact::bps_eng_tag, "BPS-eng"}})
        if (const AVDictionaryEntry* tag = l.dict_get(st.metadata, key, nullptr, AV_DICT_MATCH_CASE))
            s.field[which] = tag->value;
    return s;
}

}  // namespace

FileFacts file_facts(const Library& l, const AVFormatContext& input, int chosen) {
    FileFacts facts;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (chosen < 0 || static_cast<int>(i) == chosen) facts.streams.push_back(stream_fields(l, *input.streams[i]));
    double seconds = 0.0;
    facts.duration = tool_time(input.duration, AVRational{1, AV_TIME_BASE}, false, seconds) ? std::to_string(seconds)
                                                                                            : "N/A";
    facts.bit_rate = input.bit_rate > 0 ? std::to_string(input.bit_rate) : "N/A";
    return facts;
}

#endif

}  // namespace velgrin::native
