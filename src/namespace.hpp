// The module namespace and what every stage shares: the process-wide record,
// the interned names and texts, lookup and store, one console line, and
// traceback entries.
#pragma once

#include <cstdint>
#include <string>

#include "pyref.hpp"
#include "settings.hpp"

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

struct Constants {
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

// Process-wide record: one per process, never freed (its references must not
// be released after the interpreter has gone). Written only on the importing
// thread, under the interpreter lock. The opt-in settings of the run are its
// Settings (settings.hpp).
struct Process : Settings {
    std::int64_t main_interpreter_id = -1;
    Ref module;     // set while a run is in progress and after a successful one
    Ref namespace_; // the module's attribute dictionary
    Ref builtins;
    Ref builtin_dict;
    Ref print;  // looked up on first use
    Ref filter, sum, range, round;
    bool constants_ready = false;
    Constants k;
    // What the probe tool said on its standard error (its first error lines
    // and its last line), kept for the message when no frame was read.
    std::string probe_stderr_said;
    // Whether the probe tool had not ended a second after closing its
    // output, and was ended.
    bool probe_tool_ended = false;
    // The video the probe phase ran the tool on, and the tool.
    Ref probed_video, probe_tool;
    // The second that the per-second loop's first total stands for: 0, or
    // the first frame's second when that frame is over a second before 0.
    long long first_second = 0;
};

Process& process();
inline Constants& names() { return process().k; }

// The interned names and texts and the small integers; hashes each text once.
void make_constants();
// The built-ins the run calls, from the built-in module, and the constants
// made of other constants (slices, tuples, keyword names).
void make_builtins_and_derived_constants();

// Reads a name: the module namespace first, then the built-ins; NameError if
// neither has it. Returns a new reference.
Ref lookup(PyObject* name, Here here = Here::current());
void store(PyObject* name, PyObject* value, Here here = Here::current());
// One console line: the built-in print of one object.
void print_one(PyObject* obj, Here here = Here::current());

// Adds a traceback entry naming `function` at the given source place to the
// pending exception.
void add_traceback(const char* function, const char* file, unsigned line);

// The C++ exception being handled made the interpreter's pending error, for
// a place where the interpreter calls in; always null. `entry`, when not
// null, names the traceback entry added at the place of the failure; `what`
// names the call in the message of an exception of no known kind.
PyObject* error_of_current_exception(const char* what, const char* entry) noexcept;
// Runs `body` (which returns a new reference) where the interpreter calls in:
// whatever it throws becomes the pending error and a null result, as above.
template <class Body>
PyObject* called_from_python(const char* what, const char* entry, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return error_of_current_exception(what, entry);
    }
}

// Raises `type` with a message and throws.
[[noreturn]] void raise_text(PyObject* type, const std::string& message, Here here = Here::current());

}  // namespace velgrin
