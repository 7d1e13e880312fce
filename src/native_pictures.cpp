// Each packet's picture type read by the codec's parser, which reads the
// frame's headers and decodes nothing.
#include "native_pictures.hpp"

#include <cstdint>
#include <new>

namespace velgrin::native {

#ifdef VELGRIN_HAVE_FFMPEG

PictureTypes::PictureTypes(const Library& l, const AVCodecParameters& codec) : l_(l) {
    const AVCodecID id = codec.codec_id;
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC && id != AV_CODEC_ID_MPEG1VIDEO &&
        id != AV_CODEC_ID_MPEG2VIDEO && id != AV_CODEC_ID_MPEG4)
        return;
    context_ = l.alloc_codec_context(nullptr);
    if (context_ == nullptr) throw std::bad_alloc();
    // The parser finds the parameter sets of MP4's and Matroska's streams
    // in the codec's extra data.
    if (l.parameters_to_context(context_, &codec) < 0) throw std::bad_alloc();
    parser_ = l.parser_init(static_cast<int>(id));
    if (parser_ != nullptr) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
}

PictureTypes::~PictureTypes() {
    if (parser_ != nullptr) l_.parser_close(parser_);
    if (context_ != nullptr) l_.free_codec_context(&context_);
}

char PictureTypes::of(const AVPacket& packet) {
    if (parser_ == nullptr || packet.size <= 0) return 0;
    std::uint8_t* frame = nullptr;
    int frame_size = 0;
    l_.parser_parse(parser_, context_, &frame, &frame_size, packet.data, packet.size, packet.pts, packet.dts,
                    packet.pos);
    static constexpr char letters[] = "?IPBSipb";
    const int type = parser_->pict_type;
    return type >= AV_PICTURE_TYPE_I && type <= AV_PICTURE_TYPE_BI ? letters[type] : 0;
}

#endif

}  // namespace velgrin::native
