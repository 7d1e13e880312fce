// FFmpeg's libraries loaded by the first native read, and the functions the
// reader calls looked up in them.
#include "native_library.hpp"

#include "native_read.hpp"
#include "platform.hpp"

namespace velgrin::native {

#ifdef VELGRIN_HAVE_FFMPEG

namespace {

template <typename Function>
void find(void* library, const std::string& file, Function& function, const char* name, std::string& missing) {
    if (library == nullptr) return;
    function = reinterpret_cast<Function>(platform::library_symbol(library, name));
    if (function == nullptr && missing.empty()) missing = std::string(name) + " is not in " + file;
}

void* load(const char* name, int major, std::string& file, std::string& missing) {
    file = platform::shared_library_file(name, major);
    std::string why;
    void* library = platform::load_library(file, why);
    if (library == nullptr && missing.empty()) missing = why;
    return library;
}

}  // namespace

// FFmpeg's libraries are loaded by the first read rather than with the
// module: they bring in a hundred libraries more, which every run would
// wait for at its start. They are loaded on the importing thread, before
// the read's thread starts: the libraries' own start-up code reads the
// environment (OpenSSL's asks for OPENSSL_ia32cap), and numpy's import sets
// and removes variables of it, which no other thread may read meanwhile
// (seen: a native batch ended by a segmentation fault in getenv, one run
// in a hundred). The headers' major versions name the libraries, so that
// their structures are the ones compiled against; each function is looked
// up in the library that defines it (Windows' loader finds a function only
// there).
const Library& library() {
    static const Library loaded = [] {
        Library l;
        std::string& m = l.missing;
        std::string util_file, codec_file;
        // In the order they depend on each other: libavformat's own
        // dependencies are then the ones already loaded.
        void* util = load("avutil", LIBAVUTIL_VERSION_MAJOR, util_file, m);
        void* codec = load("avcodec", LIBAVCODEC_VERSION_MAJOR, codec_file, m);
        void* format = load("avformat", LIBAVFORMAT_VERSION_MAJOR, l.format_file, m);
        find(util, util_file, l.dict_set, "av_dict_set", m);
        find(util, util_file, l.dict_get, "av_dict_get", m);
        find(util, util_file, l.dict_free, "av_dict_free", m);
        find(util, util_file, l.error_text, "av_strerror", m);
        find(util, util_file, l.log_level, "av_log_set_level", m);
        find(codec, codec_file, l.packet_alloc, "av_packet_alloc", m);
        find(codec, codec_file, l.packet_unref, "av_packet_unref", m);
        find(codec, codec_file, l.packet_free, "av_packet_free", m);
        find(codec, codec_file, l.descriptor, "avcodec_descriptor_get", m);
        find(codec, codec_file, l.alloc_codec_context, "avcodec_alloc_context3", m);
        find(codec, codec_file, l.parameters_to_context, "avcodec_parameters_to_context", m);
        find(codec, codec_file, l.free_codec_context, "avcodec_free_context", m);
        find(codec, codec_file, l.parser_init, "av_parser_init", m);
        find(codec, codec_file, l.parser_parse, "av_parser_parse2", m);
        find(codec, codec_file, l.parser_close, "av_parser_close", m);
        // The version first: line 1 names the library loaded even when it
        // lacks a function.
        find(format, l.format_file, l.format_version, "avformat_version", m);
        find(format, l.format_file, l.alloc_context, "avformat_alloc_context", m);
        find(format, l.format_file, l.open_input, "avformat_open_input", m);
        find(format, l.format_file, l.find_stream_info, "avformat_find_stream_info", m);
        find(format, l.format_file, l.match_stream_specifier, "avformat_match_stream_specifier", m);
        find(format, l.format_file, l.read_frame, "av_read_frame", m);
        find(format, l.format_file, l.close_input, "avformat_close_input", m);
        // The library's own log lines would reach the console, where the
        // tool's standard error never does.
        if (l.missing.empty()) l.log_level(AV_LOG_QUIET);
        return l;
    }();
    return loaded;
}

void load_libraries() { library(); }

std::string reason(int code) {
    const Library& l = library();
    if (l.error_text == nullptr) return "error " + std::to_string(code);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    l.error_text(code, text, sizeof text);
    return text;
}

bool available() { return true; }

bool libraries_load() { return library().missing.empty(); }

std::string library_text() {
    const Library& l = library();
    if (l.format_version == nullptr) return l.format_file;
    const unsigned version = l.format_version();
    return "libavformat " + std::to_string(AV_VERSION_MAJOR(version)) + "." +
           std::to_string(AV_VERSION_MINOR(version)) + "." + std::to_string(AV_VERSION_MICRO(version));
}

#else

bool available() { return false; }

bool libraries_load() { return false; }

std::string library_text() { return ""; }

void load_libraries() {}

#endif

}  // namespace velgrin::native
