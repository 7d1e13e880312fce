// The native reader's reads: the file opened as the probe tool opens it,
// the streams chosen and read as stored where the container allows, and the
// packets handed over in chunks from a thread of their own.
#include "native_read.hpp"

#include "platform.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "native_facts.hpp"
#include "native_library.hpp"
#include "native_pictures.hpp"

namespace velgrin::native {

namespace {

// The packets read ahead of the importing thread: a batch starts reads of
// the files after the one it charts, which wait for it once their queues
// hold this much.
constexpr std::size_t queue_bytes = std::size_t{32} << 20;

std::size_t bytes_of(const PacketChunk& packets) { return packets.capacity() * sizeof(Packet); }

#ifdef VELGRIN_HAVE_FFMPEG

// Packets handed over at a time: few enough that the importing thread
// starts on them early, many enough that handing over costs nothing.
constexpr std::size_t handed_at_once = 4096;

struct InputCloser {
    void operator()(AVFormatContext* input) const { library().close_input(&input); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFreer {
    void operator()(AVPacket* packet) const { library().packet_free(&packet); }
};

// How a file's packets are read: the stream chosen (-1 for every stream, or
// when none is as asked) and whether as stored, without the parser.
struct ReadPlan {
    int chosen = -1;
    bool as_stored = false;
};

#endif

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
    std::optional<platform::FastBinsOff> fast_bins_off;  // while the read runs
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
        fast_bins_off.reset();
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
    // Each step below returns false when it has ended the read itself.
    bool open(Input& input);
    bool plan(AVFormatContext& input, ReadPlan& how);
    bool read_stream(AVFormatContext& input, const ReadPlan& how);
    bool read_every_stream(AVFormatContext& input, bool as_stored);
    // Reads the file's packets until its end or until told to stop, those
    // that `keep` makes a packet of handed over in chunks.
    template <typename Keep>
    bool read_packets(AVFormatContext& input, Keep keep);
#endif
    void run() {
        // The read runs beside the imports of numpy and Matplotlib, which
        // are most of a run's time, and beside the threads numpy's BLAS
        // starts (and keeps spinning a while) as it loads: below them, it
        // never holds a core they wait for. A 2-hour film is read long
        // before the imports end, and the read of a 10-hour film, the one
        // that outlasts them, loses little: the BLAS threads soon sleep.
        platform::yield_to_other_threads();
        try {
            read();
        } catch (...) {
            end_on_exception();
        }
    }
};

#ifdef VELGRIN_HAVE_FFMPEG

namespace {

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

int interrupted(void* state) { return static_cast<NativeRead::State*>(state)->stop.load() ? 1 : 0; }

// The packet probe's flags field: K (or _), D (or _), C (or _).
void set_flags(Packet& p, const AVPacket& packet, bool always_key) {
    p.flags[0] = (always_key || (packet.flags & AV_PKT_FLAG_KEY)) ? 'K' : '_';
    p.flags[1] = (packet.flags & AV_PKT_FLAG_DISCARD) ? 'D' : '_';
    p.flags[2] = (packet.flags & AV_PKT_FLAG_CORRUPT) ? 'C' : '_';
}

}  // namespace

bool NativeRead::State::hand_over_when_full(PacketChunk& packets) {
    if (packets.size() < handed_at_once) return true;
    if (!hand_over(std::move(packets))) return false;
    packets = {};
    packets.reserve(handed_at_once);
    return true;
}

// Opens the file as the probe tool does (every program map of a transport
// stream scanned) and lists the packets of the stream, or of every stream,
// until the first packet the library cannot read.
void NativeRead::State::read() {
    const Library& l = library();
    if (!l.missing.empty()) return end(l.missing);
    Input input;
    ReadPlan how;
    if (!open(input) || !plan(*input, how)) return;
    if (stream == every_stream) {
        for (unsigned i = 0; i < input->nb_streams; ++i) input->streams[i]->discard = AVDISCARD_DEFAULT;
        facts = file_facts(l, *input, -1);
        if (!read_every_stream(*input, how.as_stored)) return;
    } else {
        if (how.chosen < 0) return end("");
        facts = file_facts(l, *input, how.chosen);
        if (!read_stream(*input, how)) return;
    }
    // The index is freed before the read is said to be over: the importing
    // thread then gives back what it held (see NativeSource::finish).
    input.reset();
    end("");
}

bool NativeRead::State::open(Input& input) {
    const Library& l = library();
    AVFormatContext* opening = l.alloc_context();
    if (opening == nullptr) {
        end(reason(AVERROR(ENOMEM)));
        return false;
    }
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
    const int code = l.open_input(&opening, url.c_str(), nullptr, &options);
    l.dict_free(&options);
    if (code < 0) {
        end(reason(code));
        return false;
    }
    input.reset(opening);
    return true;
}

// A container whose header lists its streams and stores whole frames is
// read as stored, without the search for the streams' parameters (which
// decodes frames) and without parsing; any other keeps both. Every stream
// is read as stored when each of them may be.
bool NativeRead::State::plan(AVFormatContext& input, ReadPlan& how) {
    const Library& l = library();
    const bool every = stream == every_stream;
    const bool may_store = !search_parameters && stores_whole_frames(input);
    bool every_as_stored = every && may_store && input.nb_streams > 0;
    for (unsigned i = 0; every_as_stored && i < input.nb_streams; ++i)
        every_as_stored = read_as_stored(input, *input.streams[i]);
    how.chosen = !every && may_store ? choose_stream(l, input, stream.c_str()) : -1;
    how.as_stored = every ? every_as_stored : how.chosen >= 0 && read_as_stored(input, *input.streams[how.chosen]);
    if (how.as_stored) {
        input.flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
        return true;
    }
    for (unsigned i = 0; i < input.nb_streams; ++i) input.streams[i]->discard = AVDISCARD_DEFAULT;
    if (const int code = l.find_stream_info(&input, nullptr); code < 0) {
        end(reason(code));
        return false;
    }
    if (!every) how.chosen = choose_stream(l, input, stream.c_str());
    return true;
}

// The packets of the stream chosen, with their picture types when they are
// asked for.
bool NativeRead::State::read_stream(AVFormatContext& input, const ReadPlan& how) {
    const Library& l = library();
    const AVStream& st = *input.streams[how.chosen];
    PacketTimes times(st.time_base);
    // What the filling in would add: the key flag of every packet of a
    // data stream or of a codec that has key frames only.
    const AVCodecDescriptor* descriptor = l.descriptor(st.codecpar->codec_id);
    const bool always_key = how.as_stored && (st.codecpar->codec_type == AVMEDIA_TYPE_DATA ||
                                              (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY)));
    std::optional<PictureTypes> pictures;
    if (picture_types) pictures.emplace(l, *st.codecpar);
    // The stream's length as the container gives it, for the run to set
    // beside the packets' times.
    if (double length = NAN; tool_time(st.duration, st.time_base, false, length)) {
        std::lock_guard lock(mutex);
        progress.stream_length = length;
    }
    return read_packets(input, [&](const AVPacket& packet, Packet& p) {
        if (packet.stream_index != how.chosen) return false;
        p.time = times.time_of(packet);
        p.size = packet.size;
        set_flags(p, packet, always_key);
        p.picture = pictures ? pictures->of(packet) : 0;
        return true;
    });
}

// The packets of every stream, as the packet probe without a selection
// lists them: each with its stream's index, its times in its stream's base.
bool NativeRead::State::read_every_stream(AVFormatContext& input, bool as_stored) {
    PacketTimes times(AVRational{1, 1});
    return read_packets(input, [&](const AVPacket& packet, Packet& p) {
        const int index = packet.stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= input.nb_streams) return false;
        const AVStream& st = *input.streams[index];
        p.time = times.time_of(packet, st.time_base);
        p.size = packet.size;
        // The key flag the filling in would add, as for one stream.
        set_flags(p, packet, as_stored && st.codecpar->codec_type == AVMEDIA_TYPE_DATA);
        p.stream = index < every_stream_beyond ? static_cast<std::uint8_t>(index) : every_stream_beyond;
        return true;
    });
}

template <typename Keep>
bool NativeRead::State::read_packets(AVFormatContext& input, Keep keep) {
    const Library& l = library();
    std::unique_ptr<AVPacket, PacketFreer> packet(l.packet_alloc());
    if (!packet) {
        end(reason(AVERROR(ENOMEM)));
        return false;
    }
    PacketChunk packets;
    packets.reserve(handed_at_once);
    while (!stop.load(std::memory_order_relaxed) && l.read_frame(&input, packet.get()) >= 0) {
        if (Packet p{}; keep(*packet, p)) {
            packets.push_back(p);
            if (!hand_over_when_full(packets)) break;
        }
        l.packet_unref(packet.get());
    }
    if (!packets.empty()) hand_over(std::move(packets));
    return true;
}

#else

void NativeRead::State::read() { end("this build of velgrin has no native reader"); }

#endif

std::unique_ptr<NativeRead> NativeRead::start(std::string path, std::string stream, bool picture_types, bool facts) {
    auto state = std::make_shared<State>();
    state->search_parameters = facts;
    state->path = std::move(path);
    state->stream = std::move(stream);
    state->picture_types = picture_types;
    load_libraries();
    state->fast_bins_off.emplace();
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
