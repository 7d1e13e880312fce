// The frame lists: the scan's records gathered into time_list, size_list and
// type_list in the module namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_scan.hpp"
#include "platform.hpp"
#include "pyref.hpp"

namespace velgrin {

// The interpreter's side of the scan: each value becomes a float appended to
// its list (sizes in kibibytes), and a match that is not a plain decimal goes
// through the interpreter's own float conversion.
//
// Packet records come in decode order: they are kept here and put in
// presentation order at the end. A packet's time is its presentation time;
// a packet without one (AVI, MPEG program streams, raw streams) takes its
// decode time, and one without either the time of the packet before it plus
// that packet's duration, the first such packet starting at 0. The record's
// size comes last, so the time is settled when the size arrives.
//
// A packet's flags come after its size. A packet whose flags hold D is one
// the file marks to be discarded: the packets from the key frame before a
// cut made by stream copy, which an edit list hides (their times are
// negative). Playback never shows them, and the frame probe never lists
// them, so they are left out of the lists.
//
// With frame types asked for (`typed`), each frame (or packet) has a type: a
// frame's the picture type the tool gives after its time, a packet's "key"
// or "other" by its flags (or the picture type that the native reader
// found with the codec's parser). Flags (or a type) with no record left to take
// them wait for the next record; a record that never got a type is "?" (as
// the tool names an unknown picture type; an audio frame has none), a
// packet "other".
//
// With every stream read, each packet also has its stream's index, which
// comes before its times; the stream_list names each packet's stream once
// the tool has listed the streams (after the packets). The fields of the
// stream and file blocks (the keys' facts) go to the stream facts.
class FrameLists final : public scan::FrameSink {
public:
    FrameLists(const scan::Keys& keys, bool packets, bool typed);

    void add(scan::Key key, double value) override;
    void add_type(std::string_view text) override;
    // A packet's flags with its picture type: the type, where there is one,
    // in place of "key" or "other".
    void add_packet_type(std::string_view flags, std::string_view picture);
    double convert(scan::Key key, std::string_view match, std::string_view line) override;
    void add_fact(std::size_t which, std::string_view text) override;

    // From now on the packets' times are held as plain numbers, 8 bytes
    // each, and time_list is made of them (a float each, 40 bytes with its
    // place in the list) only once the packets are read: the native reader
    // holds the library's index of the file, some 28 bytes a packet for
    // MP4, until its last packet, and the two never stand side by side.
    void hold_times();
    // Puts the held times into time_list, at their places; nothing when
    // none are held. finish() does it first.
    void release_held_times();

    // Binds the loop names to their values after the last line, and puts
    // packet records into the frame lists in presentation order: a stable
    // sort on time, so that equal times keep the tool's order.
    void finish(const scan::FrameScanner& scanner);

private:
    static constexpr std::uint32_t no_type = UINT32_MAX;

    // A size in bytes appended to size_list in kibibytes. Small sizes recur
    // from frame to frame: each is one float, shared by its entries, so that
    // a long film's sizes cost a pointer each.
    void append_size(double bytes);
    std::uint32_t type_number(std::string_view text);
    // A packet's flags, for the record they belong to.
    void take_flags(bool discard, std::uint32_t type);
    void drop_last_record();
    void sort_packets();
    template <typename Index>
    void put_in_time_order();
    void store_types();
    void store_streams();
    void bind_line_names(std::string_view line) const;

    // The times of the packet being read, each unset when the tool gave N/A.
    struct PacketRecord {
        std::optional<double> time, decode_time, duration;
        std::uint32_t stream = no_type;
    };

    const scan::Keys keys_;
    const bool packets_, typed_, streams_read_;
    Ref times_, sizes_;
    bool missing_ = false;    // the last match converted was N/A
    bool any_size_ = false;   // a frame's size was not 0
    PacketRecord record_;
    double previous_time_ = 0.0, previous_duration_ = 0.0;
    std::size_t packet_time_lines_ = 0;
    std::size_t discarded_ = 0;  // packets left out for their D flag
    // The last record kept has had no flags yet; flags that came with no
    // record to take them, for the next.
    bool flags_due_ = false;
    bool waiting_flags_ = false, waiting_discard_ = false;
    // Each entry's type, as a number into the texts of the types seen.
    std::vector<std::uint32_t> types_;
    std::uint32_t waiting_type_ = no_type;
    std::map<std::string, std::uint32_t, std::less<>> type_numbers_;
    std::vector<Ref> type_texts_;
    // Each packet's stream index (no_type for one the tool gave none).
    std::vector<std::uint32_t> streams_;
    // The held times, in pages of their own, each given back as soon as
    // its times are floats: no copy is made as they grow, and none is held
    // beside the floats.
    using HeldTimes = std::vector<double, platform::PageAllocator<double>>;
    static constexpr std::size_t held_at_once = 8192;  // 64 KiB
    bool holding_times_ = false;
    std::vector<HeldTimes> held_times_;
    static constexpr double shared_sizes = 65536;
    std::vector<Ref> size_floats_;  // by size in bytes, made when first met
};

}  // namespace velgrin
