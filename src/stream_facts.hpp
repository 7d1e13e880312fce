// The file's own facts and its every stream: the fields of the stream and
// file blocks the probe tool prints once ([STREAM], [FORMAT]; libavformat's
// in the native reader), the line that names the stream read and the one
// that sets its measured bit rate beside the declared one (VELGRIN_FACTS=1),
// and, with VELGRIN_STREAM=all, each packet's stream and each stream's KiB
// per second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame_scan.hpp"
#include "pyref.hpp"
#include "stream_fields.hpp"

namespace velgrin {

// The scan's keys with the facts: those of a run without them, plus the
// fields; with every stream read, also each packet's stream index.
inline constexpr scan::Keys frame_keys_with_facts{"pts_time=", "pkt_size=", false, {}, {}, {}, {}, fact::keys};
inline constexpr scan::Keys typed_frame_keys_with_facts{"pts_time=", "pkt_size=", false, {}, {},
                                                        "pict_type=", {}, fact::keys};
inline constexpr scan::Keys packet_keys_with_facts{"pts_time=", "size=", true, "dts_time=", "duration_time=",
                                                   "flags=", {}, fact::keys};
inline constexpr scan::Keys every_stream_packet_keys{"pts_time=", "size=", true, "dts_time=", "duration_time=",
                                                     "flags=", "stream_index=", fact::keys};

// The probe's -show_entries with every stream read: each packet's stream too.
inline constexpr const char* every_stream_packet_entries =
    "stream=duration:packet=stream_index,pts_time,dts_time,duration_time,size,flags";
// The -show_entries of a run (`plain` those without the facts): with the
// facts, the stream fields read and, with VELGRIN_FACTS=1, the container's.
std::string probe_entries(std::string_view plain);

// Whether the run reads the facts: VELGRIN_FACTS=1, or every stream (whose
// kinds and codecs name them).
bool facts_read();

// A probe's facts start afresh (the frame lists do this as they are made).
void begin_stream_facts();
// A field's text as the scan hands it over.
void take_stream_fact(std::size_t which, std::string_view text);
// The facts as the native reader gathers them from the library.
void set_stream_facts(FileFacts facts);

// With every stream read: stream_list, each packet's stream named as the
// legend names it ("v:0 h264"), from each packet's stream index (UINT32_MAX
// for none).
void store_stream_list(const std::vector<std::uint32_t>& streams);

// The stages. With VELGRIN_FACTS=1, before line 2: one line on standard
// error naming the stream read (every stream with VELGRIN_STREAM=all).
void tell_stream_facts();
// With VELGRIN_STREAM=all: stream_totals, each stream's KiB in each second,
// lists as long as summed_list, whose totals they add up to exactly.
void sum_streams_per_second();
// With VELGRIN_FACTS=1, after line 7: the measured average beside the
// declared bit rate, and the difference in percent.
void compare_with_declared();

// The charted seconds stacked: by type with VELGRIN_TYPES=1, by stream with
// VELGRIN_STREAM=all.
bool stacked();
// The name of the stacked totals: typed_totals or stream_totals.
PyObject* stacked_totals_name();

// With VELGRIN_FACTS=1 in a batch: the summary's columns after the rest,
// and the cells of the file just probed (a list, in the columns' order).
inline constexpr const char* fact_columns[] = {"codec", "width", "height", "fps", "declared_kbps"};
Ref fact_cells();

}  // namespace velgrin
