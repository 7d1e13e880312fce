// The in-process packet reader on FFmpeg's libavformat: the one file that
// includes FFmpeg's headers, built only when the build found them.
#include "native_read.hpp"

#include "platform.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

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

namespace {

// The packets read ahead of the importing thread: a batch starts reads of
// the files after the one it charts, which wait for it once their queues
// hold this much.
constexpr std::size_t queue_bytes = std::size_t{32} << 20;

std::size_t bytes_of(const PacketChunk& packets) { return packets.capacity() * sizeof(Packet); }

}  // namespace

struct NativeRead::State {
    std::string path, stream;
    bool picture_types = false;
    bool search_parameters = false;  // the facts asked for: never read as stored
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::condition_variable ready, room;
    std::deque<PacketChunk> queue;
    std::size_t queued = 0;  // bytes
    ReadProgress progress;
    bool taken = false;  // next() was called: the packets are waited for
    bool done = false;
    ReadError error;
    FileFacts facts;  // set before the read ends
    std::thread thread;

    // Waits for room in the queue; false when the read is to stop instead.
    bool hand_over(PacketChunk&& packets) {
        {
            std::unique_lock lock(mutex);
            room.wait(lock, [this] { return queued < queue_bytes || taken || stop.load(); });
            if (stop.load()) return false;
            queued += bytes_of(packets);
            progress.packets += packets.size();
            progress.reached = packets.back().time;
            queue.push_back(std::move(packets));
        }
        ready.notify_all();
        return true;
    }

    // A full chunk is handed over and a new one begun; false once the
    // read is told to stop.
    bool hand_over_when_full(PacketChunk& packets);

    void end(ReadError::Kind kind, std::string why) {
        {
            std::lock_guard lock(mutex);
            error.kind = kind;
            error.text = std::move(why);
            done = true;
        }
        ready.notify_all();
    }
    void end(std::string why) {
        const auto kind = why.empty() ? ReadError::Kind::none : ReadError::Kind::library;
        end(kind, std::move(why));
    }

    // An exception thrown on the reader's thread would end the process: it
    // ends the read instead, for the importing thread to raise.
    void end_on_exception() noexcept {
        ReadError::Kind kind = ReadError::Kind::other;
        std::string what;
        try {
            throw;
        } catch (const std::bad_alloc&) {
            kind = ReadError::Kind::memory;
        } catch (const std::exception& e) {
            try {
                what = e.what();
            } catch (...) {
                kind = ReadError::Kind::memory;
            }
        } catch (...) {
        }
        end(kind, std::move(what));
    }

    void read();
#ifdef VELGRIN_HAVE_FFMPEG
    void read_every_stream(AVFormatContext& input, bool as_stored);
#endif
    void run() {
        try {
            read();
        } catch (...) {
            end_on_exception();
        }
    }
};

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

namespace {

// Packets handed over at a time: few enough that the importing thread
// starts on them early, many enough that handing over costs nothing.
constexpr std::size_t handed_at_once = 4096;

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

// A time as the tool gives it; false for N/A (no stamp, or a duration of 0).
bool tool_time(std::int64_t stamp, AVRational base, bool duration, double& out) {
    if (duration ? stamp == 0 : stamp == AV_NOPTS_VALUE) return false;
    out = tool_seconds(stamp, base.num, base.den);
    return true;
}

// The packets' times as the packet probe takes them from the tool's records
// (see Packet): the fall-back runs over every packet, those the probe
// leaves out included.
class PacketTimes {
public:
    explicit PacketTimes(AVRational base) : base_(base) {}
    double time_of(const AVPacket& packet) { return time_of(packet, base_); }
    // With every stream read, each packet's times in its own stream's base;
    // the fall-back runs over the packets of every stream, as the lists'.
    double time_of(const AVPacket& packet, AVRational base) {
        double time = 0.0;
        if (!tool_time(packet.pts, base, false, time) && !tool_time(packet.dts, base, false, time))
            time = previous_time_ + previous_duration_;
        previous_time_ = time;
        if (!tool_time(packet.duration, base, true, previous_duration_)) previous_duration_ = 0.0;
        return time;
    }

private:
    AVRational base_;
    double previous_time_ = 0.0, previous_duration_ = 0.0;
};

// Containers that store each packet as a whole frame with its own times,
// by the name libavformat gives their demuxer. Their packets need neither
// the codec's parser (which would only read each frame's headers) nor the
// times filled in from other packets: they are read as stored, which
// spares the parser's pass over every frame's bytes.
bool stores_whole_frames(const AVFormatContext& input) {
    if (input.ctx_flags & AVFMTCTX_NOHEADER) return false;  // streams found as the packets come
    const std::string_view name = input.iformat->name;
    return name == "mov,mp4,m4a,3gp,3g2,mj2" || name == "matroska,webm" || name == "avi" || name == "nut";
}

// Whether a stream of such a container is read as stored. MPEG audio may
// be stored in pieces that are not its frames, and AVI's audio chunks take
// their times from the parser, which splits them into frames: those keep
// the parser.
bool read_as_stored(const AVFormatContext& input, const AVStream& stream) {
    const AVCodecParameters& codec = *stream.codecpar;
    if (codec.codec_id == AV_CODEC_ID_MP1 || codec.codec_id == AV_CODEC_ID_MP2 || codec.codec_id == AV_CODEC_ID_MP3)
        return false;
    return codec.codec_type != AVMEDIA_TYPE_AUDIO || std::string_view(input.iformat->name) != "avi";
}

// The first stream that `specifier` names, all others left to the demuxer
// to skip; -1 for none.
int choose_stream(const Library& l, AVFormatContext& input, const char* specifier) {
    int chosen = -1;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        AVStream* st = input.streams[i];
        if (chosen < 0 && l.match_stream_specifier(&input, st, specifier) > 0) {
            chosen = static_cast<int>(i);
            st->discard = AVDISCARD_DEFAULT;
        } else {
            st->discard = AVDISCARD_ALL;
        }
    }
    return chosen;
}

// Each packet's picture type, from the codec's parser, which reads the
// frame's headers and decodes nothing; for the codecs whose parsers give
// one. Each packet is a whole frame.
class PictureTypes {
public:
    PictureTypes(const Library& l, const AVCodecParameters& codec) : l_(l) {
        const AVCodecID id = codec.codec_id;
        if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC && id != AV_CODEC_ID_MPEG1VIDEO &&
            id != AV_CODEC_ID_MPEG2VIDEO && id != AV_CODEC_ID_MPEG4)
            return;
        context_ = l.alloc_codec_context(nullptr);
        if (context_ == nullptr) throw std::bad_alloc();
        // The parser finds the parameter sets of MP4's and Matroska's
        // streams in the codec's extra data.
        if (l.parameters_to_context(context_, &codec) < 0) throw std::bad_alloc();
        parser_ = l.parser_init(static_cast<int>(id));
        if (parser_ != nullptr) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    PictureTypes(const PictureTypes&) = delete;
    PictureTypes& operator=(const PictureTypes&) = delete;
    ~PictureTypes() {
        if (parser_ != nullptr) l_.parser_close(parser_);
        if (context_ != nullptr) l_.free_codec_context(&context_);
    }

    // The type's letter as the tool names it (I, P, B, S, i, p, b), or 0
    // where the parser gives none.
    char of(const AVPacket& packet) {
        if (parser_ == nullptr || packet.size <= 0) return 0;
        std::uint8_t* frame = nullptr;
        int frame_size = 0;
        l_.parser_parse(parser_, context_, &frame, &frame_size, packet.data, packet.size, packet.pts, packet.dts,
                        packet.pos);
        static constexpr char letters[] = "?IPBSipb";
        const int type = parser_->pict_type;
        return type >= AV_PICTURE_TYPE_I && type <= AV_PICTURE_TYPE_BI ? letters[type] : 0;
    }

private:
    const Library& l_;
    AVCodecContext* context_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
};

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

// The read streams' fields, and the container's length and bit rate.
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

int interrupted(void* state) { return static_cast<NativeRead::State*>(state)->stop.load() ? 1 : 0; }

struct InputCloser {
    void operator()(AVFormatContext* input) const { library().close_input(&input); }
};

// The packet probe's flags field: K (or _), D (or _), C (or _).
void set_flags(Packet& p, const AVPacket& packet, bool always_key) {
    p.flags[0] = (always_key || (packet.flags & AV_PKT_FLAG_KEY)) ? 'K' : '_';
    p.flags[1] = (packet.flags & AV_PKT_FLAG_DISCARD) ? 'D' : '_';
    p.flags[2] = (packet.flags & AV_PKT_FLAG_CORRUPT) ? 'C' : '_';
}

struct PacketFreer {
    void operator()(AVPacket* packet) const { library().packet_free(&packet); }
};

}  // namespace

bool available() { return true; }

bool libraries_load() { return library().missing.empty(); }

std::string library_text() {
    const Library& l = library();
    if (l.format_version == nullptr) return l.format_file;
    const unsigned version = l.format_version();
    return "libavformat " + std::to_string(AV_VERSION_MAJOR(version)) + "." +
           std::to_string(AV_VERSION_MINOR(version)) + "." + std::to_string(AV_VERSION_MICRO(version));
}

// Opens the file as the probe tool does (every program map of a transport
// stream scanned, the streams' parameters found, unless the container
// stores them) and lists the packets of the stream until the first packet
// the library cannot read.
bool NativeRead::State::hand_over_when_full(PacketChunk& packets) {
    if (packets.size() < handed_at_once) return true;
    if (!hand_over(std::move(packets))) return false;
    packets = {};
    packets.reserve(handed_at_once);
    return true;
}

void NativeRead::State::read() {
    const Library& l = library();
    if (!l.missing.empty()) return end(l.missing);
    AVFormatContext* opening = l.alloc_context();
    if (opening == nullptr) return end(reason(AVERROR(ENOMEM)));
    opening->interrupt_callback = {interrupted, this};
#if LIBAVFORMAT_VERSION_MAJOR < 59
    // FFmpeg 4 merges a packet's side data into its bytes unless told not
    // to, as the tool tells it.
    opening->flags |= AVFMT_FLAG_KEEP_SIDE_DATA;
#endif
    AVDictionary* options = nullptr;
    l.dict_set(&options, "scan_all_pmts", "1", 0);
    // The path names a file that exists: through the file protocol, a name
    // such as pipe:0.mp4 or concat:a|b.mp4 is that file, never a protocol.
    const std::string url = "file:" + path;
    int code = l.open_input(&opening, url.c_str(), nullptr, &options);
    l.dict_free(&options);
    if (code < 0) return end(reason(code));
    std::unique_ptr<AVFormatContext, InputCloser> input(opening);

    // A container whose header lists its streams and stores whole frames
    // is read as stored, without the search for the streams' parameters
    // (which decodes frames) and without parsing; any other keeps both.
    // Every stream is read as stored when each of them may be.
    const bool every = stream == every_stream;
    const bool may_store = !search_parameters && stores_whole_frames(*input);
    bool every_as_stored = every && may_store && input->nb_streams > 0;
    for (unsigned i = 0; every_as_stored && i < input->nb_streams; ++i)
        every_as_stored = read_as_stored(*input, *input->streams[i]);
    int chosen = !every && may_store ? choose_stream(l, *input, stream.c_str()) : -1;
    const bool as_stored = every ? every_as_stored : chosen >= 0 && read_as_stored(*input, *input->streams[chosen]);
    if (as_stored) {
        input->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    } else {
        for (unsigned i = 0; i < input->nb_streams; ++i) input->streams[i]->discard = AVDISCARD_DEFAULT;
        if ((code = l.find_stream_info(input.get(), nullptr)) < 0) return end(reason(code));
        if (!every) chosen = choose_stream(l, *input, stream.c_str());
    }
    if (every) {
        for (unsigned i = 0; i < input->nb_streams; ++i) input->streams[i]->discard = AVDISCARD_DEFAULT;
        facts = file_facts(l, *input, -1);
        read_every_stream(*input, as_stored);
        input.reset();
        platform::return_freed_heap();
        return end("");
    }
    if (chosen < 0) return end("");
    facts = file_facts(l, *input, chosen);
    const AVStream& st = *input->streams[chosen];
    PacketTimes times(st.time_base);
    // What the filling in would add: the key flag of every packet of a
    // data stream or of a codec that has key frames only.
    const AVCodecDescriptor* descriptor = l.descriptor(st.codecpar->codec_id);
    const bool always_key = as_stored && (st.codecpar->codec_type == AVMEDIA_TYPE_DATA ||
                                          (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY)));
    std::optional<PictureTypes> pictures;
    if (picture_types) pictures.emplace(l, *st.codecpar);
    // The stream's length as the container gives it, for the run to set
    // beside the packets' times.
    if (double length = NAN; tool_time(st.duration, st.time_base, false, length)) {
        std::lock_guard lock(mutex);
        progress.stream_length = length;
    }

    std::unique_ptr<AVPacket, PacketFreer> packet(l.packet_alloc());
    if (!packet) return end(reason(AVERROR(ENOMEM)));
    PacketChunk packets;
    packets.reserve(handed_at_once);
    while (!stop.load(std::memory_order_relaxed) && l.read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == chosen) {
            Packet& p = packets.emplace_back();
            p.time = times.time_of(*packet);
            p.size = packet->size;
            set_flags(p, *packet, always_key);
            p.picture = pictures ? pictures->of(*packet) : 0;
            if (!hand_over_when_full(packets)) break;
        }
        l.packet_unref(packet.get());
    }
    if (!packets.empty()) hand_over(std::move(packets));
    pictures.reset();
    packet.reset();
    input.reset();
    // What the library freed stays in this thread's heap otherwise, which
    // the importing thread's lists never reuse.
    platform::return_freed_heap();
    end("");
}

// The packets of every stream, as the packet probe without a selection
// lists them: each with its stream's index, its times in its stream's base.
void NativeRead::State::read_every_stream(AVFormatContext& input, bool as_stored) {
    const Library& l = library();
    PacketTimes times(AVRational{1, 1});
    std::unique_ptr<AVPacket, PacketFreer> packet(l.packet_alloc());
    if (!packet) return end(reason(AVERROR(ENOMEM)));
    PacketChunk packets;
    packets.reserve(handed_at_once);
    while (!stop.load(std::memory_order_relaxed) && l.read_frame(&input, packet.get()) >= 0) {
        const int index = packet->stream_index;
        if (index >= 0 && static_cast<unsigned>(index) < input.nb_streams) {
            const AVStream& st = *input.streams[index];
            Packet& p = packets.emplace_back();
            p.time = times.time_of(*packet, st.time_base);
            p.size = packet->size;
            // The key flag the filling in would add, as for one stream.
            const bool always_key = as_stored && st.codecpar->codec_type == AVMEDIA_TYPE_DATA;
            set_flags(p, *packet, always_key);
            p.stream = index < every_stream_beyond ? static_cast<std::uint8_t>(index) : every_stream_beyond;
            if (!hand_over_when_full(packets)) break;
        }
        l.packet_unref(packet.get());
    }
    if (!packets.empty()) hand_over(std::move(packets));
    packet.reset();
}

#else

bool available() { return false; }

bool libraries_load() { return false; }

std::string library_text() { return ""; }

void NativeRead::State::read() { end("this build of velgrin has no native reader"); }

namespace {
void load_libraries() {}
}  // namespace

#endif

std::unique_ptr<NativeRead> NativeRead::start(std::string path, std::string stream, bool picture_types, bool facts) {
    auto state = std::make_shared<State>();
    state->search_parameters = facts;
    state->path = std::move(path);
    state->stream = std::move(stream);
    state->picture_types = picture_types;
    load_libraries();
    // The thread holds the state too: see the destructor.
    state->thread = std::thread([state] { state->run(); });
    return std::unique_ptr<NativeRead>(new NativeRead(std::move(state)));
}

NativeRead::NativeRead(std::shared_ptr<State> state) : state_(std::move(state)) {}

NativeRead::~NativeRead() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop.store(true);
    }
    state_->room.notify_all();
    // A read stops at the next packet, or inside the library when it waits
    // on a network. A read that the system itself holds up (a named pipe
    // that no one writes) cannot be stopped: its thread is let go, and the
    // process's exit ends it.
    bool finished;
    {
        std::unique_lock lock(state_->mutex);
        finished = state_->ready.wait_for(lock, std::chrono::seconds(1), [this] { return state_->done; });
    }
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        thread = std::move(state_->thread);
    }
    if (!thread.joinable()) return;
    if (finished)
        thread.join();
    else
        thread.detach();
}

bool NativeRead::next(PacketChunk& out, std::chrono::milliseconds wait) {
    // The packets handed out before are let go before the next are taken
    // (swapped out: an assignment of {} would clear them but keep their
    // pages).
    PacketChunk().swap(out);
    std::unique_lock lock(state_->mutex);
    if (!state_->taken) {
        state_->taken = true;
        state_->room.notify_all();
    }
    if (!state_->ready.wait_for(lock, wait, [this] { return state_->done || !state_->queue.empty(); })) return false;
    if (state_->queue.empty()) return true;
    out = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->queued -= bytes_of(out);
    return true;
}

ReadProgress NativeRead::progress() const {
    std::lock_guard lock(state_->mutex);
    return state_->progress;
}

ReadError NativeRead::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

FileFacts NativeRead::facts() const {
    std::lock_guard lock(state_->mutex);
    return state_->done ? state_->facts : FileFacts();
}

}  // namespace velgrin::native
