// FFmpeg's libraries as the native reader calls them: loaded by the first
// read, each function looked up in the library that defines it. Included by
// the native reader's own files alone; with FFmpeg's headers, which the
// build may lack, only where it found them.
#pragma once

#include <string>

#ifdef VELGRIN_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}
#endif

namespace velgrin::native {

// Loads the libraries on the calling thread, once (see native_library.cpp):
// a read's thread starts only after it. Nothing in a build without them.
void load_libraries();

#ifdef VELGRIN_HAVE_FFMPEG

// The functions the reader calls, by the library that defines them.
struct Library {
    // libavutil
    decltype(&av_dict_set) dict_set = nullptr;
    decltype(&av_dict_get) dict_get = nullptr;
    decltype(&av_dict_free) dict_free = nullptr;
    decltype(&av_strerror) error_text = nullptr;
    decltype(&av_log_set_level) log_level = nullptr;
    // libavcodec
    decltype(&av_packet_alloc) packet_alloc = nullptr;
    decltype(&av_packet_unref) packet_unref = nullptr;
    decltype(&av_packet_free) packet_free = nullptr;
    decltype(&avcodec_descriptor_get) descriptor = nullptr;
    decltype(&avcodec_alloc_context3) alloc_codec_context = nullptr;
    decltype(&avcodec_parameters_to_context) parameters_to_context = nullptr;
    decltype(&avcodec_free_context) free_codec_context = nullptr;
    decltype(&av_parser_init) parser_init = nullptr;
    decltype(&av_parser_parse2) parser_parse = nullptr;
    decltype(&av_parser_close) parser_close = nullptr;
    // libavformat
    decltype(&avformat_version) format_version = nullptr;
    decltype(&avformat_alloc_context) alloc_context = nullptr;
    decltype(&avformat_open_input) open_input = nullptr;
    decltype(&avformat_find_stream_info) find_stream_info = nullptr;
    decltype(&avformat_match_stream_specifier) match_stream_specifier = nullptr;
    decltype(&av_read_frame) read_frame = nullptr;
    decltype(&avformat_close_input) close_input = nullptr;
    std::string format_file;  // the file libavformat is loaded from, by name
    std::string missing;      // why it could not be loaded; empty when it was
};

// The libraries, loaded when first asked for; `missing` says why a read
// cannot use them.
const Library& library();

// The library's text of one of its error codes.
std::string reason(int code);

#endif

}  // namespace velgrin::native
