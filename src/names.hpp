// The interned names and texts the stages look up, store and call with, and
// the small constants made of them: made once a process, before the first
// stage, and kept for its life.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// Identifiers used as names: X(identifier).
#define VELGRIN_NAMES(X)                                                                         \
    X(subprocess) X(sys) X(pathlib) X(Path) X(os) X(re) X(numpy) X(np) X(matplotlib) X(pyplot) \
    X(plt) X(output_folder_name) X(droppedFile) X(droppedName) X(originalfiles) X(size_list)   \
    X(time_list) X(seconds_list) X(summed_list) X(duration) X(joined) X(listed) X(i)           \
    X(head_tail) X(output_path) X(arguments) X(isExist) X(ffprobe_args) X(ffprobe) X(line)     \
    X(time_in) X(size_in) X(each) X(num_time) X(num_size) X(sum_seconds) X(a) X(b) X(x)        \
    X(outp) X(length) X(newl) X(fig) X(ax) X(__test__) X(argv) X(orig_argv)    \
    X(name) X(split) X(path) X(exists) X(isfile) X(fsencode) X(abspath) X(dirname) X(args) X(set_label) X(runs) X(error) X(makedirs) X(lstrip) X(index) X(Popen) X(PIPE)         \
    X(encoding) X(wait) X(close) X(returncode)   \
    X(subplots) X(plot) X(set) X(xlabel) X(ylabel) X(label) X(fill_between)                    \
    X(ticklabel_format) X(style) X(title) X(axhline) X(y) X(color) X(linestyle) X(grid)        \
    X(margins) X(legend) X(show) X(nanmean) X(print) X(filter) X(sum) X(range) X(round)        \
    X(list) X(write) X(flush) X(isatty) X(parse_math) X(savefig) X(stem)                         \
    X(canvas) X(manager) X(set_window_title) X(get_renderer) X(get_window_extent) X(width) X(bbox) \
    X(get_fontsize) X(set_fontsize) X(FigureManagerBase) X(get_backend) \
    X(fileno) X(columns) X(FT2Font) X(get_text) X(get_fontproperties) X(findfont) X(get_charmap) \
    X(get_fontfamily) X(findSystemFonts) X(fontManager) X(addfont) X(family_name) X(set_fontfamily) \
    X(type_list) X(typed_totals) X(stackplot) X(labels)

// Literal texts: X(identifier, "text").
#define VELGRIN_TEXTS(X)                                                    \
    X(folder_name_text, "/bulk_convert_out/")                             \
    X(here_folder_text, ".")                                               \
    X(space_text, " ")                                                     \
    X(utf8_text, "UTF-8")                                                  \
    X(stdout_name, "stdout") /* stdout and stderr are macros of the C library */ \
    X(stderr_name, "stderr")                                               \
    X(environ_name, "environ") /* environ is a macro of the C library on Windows */ \
    X(duration_label, "duration: ")                                        \
    X(time_length_label, "time length: ")                                  \
    X(size_length_label, "size length:")                                   \
    X(time_text, "time")                                                   \
    X(kbps_text, "KBps")                                                   \
    X(test_text, "test")                                                   \
    X(plain_text, "plain")                                                 \
    X(red_text, "red")                                                     \
    X(dashed_text, "--")                                                   \
    X(avg_text, "Avg: ")                                                   \
    X(module_name_text, "velgrin")                                         \
    X(select_streams_flag, "-select_streams")                              \
    X(first_video_stream, "v:0")                                           \
    X(show_streams_flag, "-show_streams")                                  \
    X(input_flag, "-i")                                                    \
    X(threads_flag, "-threads")                                            \
    X(show_entries_flag, "-show_entries")                                  \
    X(probe_entries, "stream=duration:frame=pkt_size,pkt_pts_time,pts_time") \
    X(typed_probe_entries, "stream=duration:frame=pkt_size,pkt_pts_time,pts_time,pict_type") \
    X(packet_entries, "stream=duration:packet=pts_time,dts_time,duration_time,size,flags")

// Every name and text interned, and hashed once, so that a lookup by one
// compares pointers.
struct InternedNames {
#define VELGRIN_DECLARE_NAME(n) Ref n;
#define VELGRIN_DECLARE_TEXT(n, t) Ref n;
    VELGRIN_NAMES(VELGRIN_DECLARE_NAME)
    VELGRIN_TEXTS(VELGRIN_DECLARE_TEXT)
#undef VELGRIN_DECLARE_NAME
#undef VELGRIN_DECLARE_TEXT

    Ref empty_tuple, empty_bytes, empty_text;
    Ref int0, int1, int2;
    Ref slice_from_2, slice_from_1;
    Ref tuple_of_0;
    // Keyword-name tuples for the calls that pass keywords.
    Ref kw_popen, kw_set, kw_style, kw_title, kw_axhline;
};

InternedNames& names();

// The interned names and texts and the small integers.
void make_names();
// The constants made of other constants: slices, tuples, keyword names.
void make_derived_names();

}  // namespace velgrin
