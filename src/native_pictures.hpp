// Each packet's picture type read by the codec's parser, which reads the
// frame's headers and decodes nothing.
#pragma once

#include "native_library.hpp"

namespace velgrin::native {

#ifdef VELGRIN_HAVE_FFMPEG

// The picture types of one stream's packets, for the codecs whose parsers
// give one (H.264, HEVC, MPEG-1/2, MPEG-4 Part 2). Each packet is a whole
// frame.
class PictureTypes {
public:
    PictureTypes(const Library& l, const AVCodecParameters& codec);
    PictureTypes(const PictureTypes&) = delete;
    PictureTypes& operator=(const PictureTypes&) = delete;
    ~PictureTypes();

    // The type's letter as the tool names it (I, P, B, S, i, p, b), or 0
    // where the parser gives none.
    char of(const AVPacket& packet);

private:
    const Library& l_;
    AVCodecContext* context_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
};

#endif

}  // namespace velgrin::native
