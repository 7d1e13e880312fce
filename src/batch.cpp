// Several dropped files (VELGRIN_ALL=1): each charted by the stages of a
// single run, in the order dropped, with up to as many tools running side by
// side as the machine has cores; one chart compares them.
#include "batch.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "aggregate.hpp"
#include "batch_figure.hpp"
#include "chart.hpp"
#include "console.hpp"
#include "drawers.hpp"
#include "handles.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "notes.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "probe_source.hpp"
#include "saved_names.hpp"
#include "saving.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

// The numbers of the summary of one charted file, as repr writes them.
struct Summary {
    Ref duration, frames, seconds, charted, all, average, peak, peak_second, least, drawn_seconds;
};

Ref repr_of(PyObject* value) { return check(PyObject_Repr(value)); }

// The run in the namespace, as the summary and `runs` keep it, and its line
// in the comparison chart: (seconds, totals, "name (Avg: NKBps)").
Summary summarise_run(PyObject* video, Ref& line) {
    InternedNames& k = names();
    InterpreterHandles& h = handles();
    Ref seconds;
    Ref kib = drawn_totals_and_seconds(seconds);
    Ref name = attr(call(lookup(k.Path.get()).get(), {video}).get(), k.name.get());
    line = comparison_line(name.get());
    // The summary's values in the chart's unit (VELGRIN_UNIT).
    Ref totals = in_unit_list(kib.get());
    Ref numpy = lookup(k.np.get());
    Ref mean = call(attr(numpy.get(), k.nanmean.get()).get(), {totals.get()});

    Ref peak_at = call(attr(numpy.get(), check(PyUnicode_InternFromString("nanargmax")).get()).get(), {totals.get()});
    Ref peak = check(PyObject_GetItem(totals.get(), peak_at.get()));
    Ref peak_second = check(PyObject_GetItem(seconds.get(), peak_at.get()));
    Ref least = call(attr(numpy.get(), check(PyUnicode_InternFromString("nanmin")).get()).get(), {totals.get()});
    Ref as_float = check(PyObject_CallMethod(least.get(), "item", nullptr));
    Ref mean_float = check(PyObject_CallMethod(mean.get(), "item", nullptr));
    // The seconds, as the average, peak and least, are those from the one
    // that holds the first frame; the time is as the tool writes it.
    Ref seconds_drawn = repr_of(new_int(length(totals.get())).get());
    Ref drawn_count = seconds_drawn.copy();
    Ref duration = check(PyUnicode_FromString(time_field(as_double(lookup(k.duration.get()).get())).c_str()));
    return {std::move(duration),
            repr_of(lookup(k.num_time.get()).get()),
            std::move(seconds_drawn),
            repr_of(in_unit_number(call(h.sum.get(), {lookup(k.summed_list.get()).get()}).get()).get()),
            repr_of(in_unit_number(call(h.sum.get(), {lookup(k.size_list.get()).get()}).get()).get()),
            repr_of(mean_float.get()),
            repr_of(peak.get()),
            repr_of(peak_second.get()),
            repr_of(as_float.get()),
            std::move(drawn_count)};
}

Ref run_entry(PyObject* video, PyObject* error) {
    InternedNames& k = names();
    Ref entry = check(PyDict_New());
    check(PyDict_SetItemString(entry.get(), "path", video));
    std::vector<PyObject*> kept = {k.time_list.get(), k.size_list.get(), k.summed_list.get(), k.duration.get()};
    if (settings().frame_types) kept.insert(kept.end(), {k.type_list.get(), k.typed_totals.get()});
    if (settings().all_streams) kept.push_back(stacked_totals_name());
    for (PyObject* name : kept) {
        PyObject* value = PyDict_GetItemWithError(handles().namespace_.get(), name);
        if (value == nullptr && PyErr_Occurred()) fail();
        check(PyDict_SetItem(entry.get(), name, value ? value : Py_None));
    }
    check(PyDict_SetItem(entry.get(), k.error.get(), error ? error : Py_None));
    return entry;
}

// "Type: message" of an exception.
Ref described(PyObject* error) {
    return check(PyUnicode_FromFormat("%s: %S", Py_TYPE(error)->tp_name, error));
}

// The path is named once: in front, unless the message names it already.
void tell_failure(PyObject* video, PyObject* error) {
    Ref message = check(PyObject_Str(error));
    const bool named = check(PySequence_Contains(message.get(), video)) == 1;
    Ref line = named ? check(PyUnicode_FromFormat("velgrin: %U\n", described(error).get()))
                     : check(PyUnicode_FromFormat("velgrin: %U: %U\n", video, described(error).get()));
    tell_on_stderr(line.get());
}

// The video files a dropped folder holds, by their endings.
constexpr const char* video_endings[] = {".3gp", ".asf", ".avi", ".flv", ".m2ts", ".m4v", ".mkv", ".mov", ".mp4",
                                         ".mpeg", ".mpg", ".mts", ".mxf", ".ogv", ".ts", ".vob", ".webm", ".wmv"};

bool is_folder(PyObject* path) {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    return truth(check(PyObject_CallMethod(os_path.get(), "isdir", "O", path)).get());
}

bool has_video_ending(PyObject* name) {
    Ref lower = check(PyObject_CallMethod(name, "lower", nullptr));
    for (const char* ending : video_endings) {
        Ref text = check(PyUnicode_FromString(ending));
        if (truth(check(PyObject_CallMethod(lower.get(), "endswith", "O", text.get())).get())) return true;
    }
    return false;
}

// The video files directly in `folder` (not in its subfolders), sorted by
// name, case-folded first, so that Clip 2 comes before clip 3.
Ref videos_in(PyObject* folder) {
    Ref os = lookup(names().os.get());
    Ref os_path = attr(os.get(), names().path.get());
    Ref entries = check(PyObject_CallMethod(os.get(), "listdir", "O", folder));
    Ref keyed = check(PyList_New(0));
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(entries.get()); ++at) {
        PyObject* name = PyList_GET_ITEM(entries.get(), at);
        if (!has_video_ending(name)) continue;
        Ref path = check(PyObject_CallMethod(os_path.get(), "join", "OO", folder, name));
        if (!truth(check(PyObject_CallMethod(os_path.get(), "isfile", "O", path.get())).get())) continue;
        Ref folded = check(PyObject_CallMethod(name, "casefold", nullptr));
        append(keyed.get(), check(PyTuple_Pack(3, folded.get(), name, path.get())).get());
    }
    check(PyList_Sort(keyed.get()));
    Ref paths = check(PyList_New(0));
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(keyed.get()); ++at)
        append(paths.get(), PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.get(), at), 2));
    return paths;
}

[[noreturn]] void raise_no_videos_in(PyObject* folder) {
    std::string endings;
    for (const char* ending : video_endings) endings += std::string(endings.empty() ? "" : " ") + ending;
    Ref shown = check(PyObject_Repr(folder));
    const char* text = PyUnicode_AsUTF8(shown.get());
    if (text == nullptr) fail();
    raise_text(PyExc_FileNotFoundError,
               std::string("the folder ") + text + " holds no video file: velgrin charts the files in it (not in "
                                                   "its subfolders) that end in " + endings);
}

// bulk_convert_out/summary.csv: a row a file, in order.
void save_summary(PyObject* rows) {
    Ref csv = check(PyImport_ImportModule("csv"));
    Ref io = check(PyImport_ImportModule("io"));
    Ref buffer = check(PyObject_CallMethod(io.get(), "StringIO", nullptr));
    // Lines end in \n, as in every file velgrin saves.
    Ref keywords = check(Py_BuildValue("{ss}", "lineterminator", "\n"));
    Ref args = check(PyTuple_Pack(1, buffer.get()));
    Ref writer = check(PyObject_Call(check(PyObject_GetAttrString(csv.get(), "writer")).get(), args.get(),
                                     keywords.get()));
    Ref wrote = check(PyObject_CallMethod(writer.get(), "writerows", "O", rows));
    Ref text = check(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
    Ref path = batch_saved_path(".csv");
    save_text(path.get(), "the summary", text.get());
}

// The probe that read the batch's files, by its VELGRIN_PROBE word; the quick
// probe by the one it chose, as line 1 shows.
const char* probe_word() {
    switch (settings().probe) {
        case ProbeKind::frames: return "frames";
        case ProbeKind::packets: return "packets";
        case ProbeKind::native: return "native";
    }
    return "frames";
}

Ref summary_row(PyObject* video, const Summary* s, PyObject* error) {
    Ref probe = check(PyUnicode_FromString(probe_word()));
    Ref row = check(PyList_New(0));
    append(row.get(), video);
    append(row.get(), probe.get());
    if (s != nullptr) {
        for (const Ref* value : {&s->duration, &s->frames, &s->seconds, &s->charted, &s->all, &s->average, &s->peak,
                                 &s->peak_second, &s->least})
            append(row.get(), value->get());
    } else {
        for (int empty = 0; empty < 9; ++empty) append(row.get(), names().empty_text.get());
    }
    append(row.get(), error ? described(error).get() : names().empty_text.get());
    return row;
}

// With VELGRIN_TYPES=1, the summary gains a column a type met in any file,
// share_T, each charted file's share of that type in its charted bytes
// (0.0 when it has none; empty for a file that failed). `shares` holds a
// dict for each row after the header, None for a failed file.
void add_share_columns(PyObject* rows, PyObject* shares) {
    std::vector<PyObject*> types;
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(shares); ++at) {
        PyObject* row_shares = PyList_GET_ITEM(shares, at);
        if (row_shares == Py_None) continue;
        PyObject *type, *share;
        Py_ssize_t pos = 0;
        while (PyDict_Next(row_shares, &pos, &type, &share))
            if (std::find_if(types.begin(), types.end(), [type](PyObject* t) {
                    return PyUnicode_Compare(t, type) == 0;
                }) == types.end())
                types.push_back(type);
    }
    std::sort(types.begin(), types.end(), type_before);
    Ref none = check(PyFloat_FromDouble(0.0));
    for (PyObject* type : types) {
        append(PyList_GET_ITEM(rows, 0), check(PyUnicode_FromFormat("share_%U", type)).get());
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(shares); ++at) {
            PyObject* row_shares = PyList_GET_ITEM(shares, at);
            PyObject* row = PyList_GET_ITEM(rows, at + 1);
            if (row_shares == Py_None) {
                append(row, names().empty_text.get());
                continue;
            }
            PyObject* share = PyDict_GetItemWithError(row_shares, type);
            if (share == nullptr && PyErr_Occurred()) fail();
            append(row, repr_of(share ? share : none.get()).get());
        }
    }
}

// With VELGRIN_PEAK=N, the summary gains peak_Ns_RATE and peak_Ns_start
// after its other columns, empty for a file that failed. `peaks` holds the
// peak of each row after the header, None for a failed file.
void add_peak_columns(PyObject* rows, PyObject* peaks) {
    const long window = settings().peak_seconds;
    append(PyList_GET_ITEM(rows, 0), check(PyUnicode_FromFormat("peak_%lds_%s", window, unit().column)).get());
    append(PyList_GET_ITEM(rows, 0), check(PyUnicode_FromFormat("peak_%lds_start", window)).get());
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(peaks); ++at) {
        PyObject* peak = PyList_GET_ITEM(peaks, at);
        PyObject* row = PyList_GET_ITEM(rows, at + 1);
        if (peak == Py_None) {
            append(row, names().empty_text.get());
            append(row, names().empty_text.get());
            continue;
        }
        append(row, repr_of(in_unit_number(PyTuple_GET_ITEM(peak, 1)).get()).get());
        append(row, repr_of(PyTuple_GET_ITEM(peak, 0)).get());
    }
}

// With VELGRIN_FACTS=1, the summary gains codec, width, height, fps and
// declared_kbps after its other columns, each empty where the file has none
// (every one for a file that failed). `facts` holds each row's cells after
// the header, None for a failed file.
void add_fact_columns(PyObject* rows, PyObject* facts) {
    for (const char* column : fact_columns)
        append(PyList_GET_ITEM(rows, 0), check(PyUnicode_FromString(column)).get());
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(facts); ++at) {
        PyObject* cells = PyList_GET_ITEM(facts, at);
        PyObject* row = PyList_GET_ITEM(rows, at + 1);
        for (Py_ssize_t column = 0; column < static_cast<Py_ssize_t>(std::size(fact_columns)); ++column)
            append(row, cells == Py_None ? names().empty_text.get() : PyList_GET_ITEM(cells, column));
    }
}

// " (1 of 3 files charted)" while a batch of several shows its one chart.
// Never freed, as the process record is not.
Ref& window_note() {
    static Ref* note = new Ref();
    return *note;
}

}  // namespace

Ref window_title(PyObject* name) {
    if (!window_note()) return Ref::borrow(name);
    return check(PyUnicode_Concat(name, window_note().get()));
}

Ref batch_videos(PyObject* listed) {
    Ref videos = check(PyList_New(0));
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(listed); ++at) {
        PyObject* path = PyList_GET_ITEM(listed, at);
        Ref inside = is_folder(path) ? videos_in(path) : Ref();
        if (!inside || PyList_GET_SIZE(inside.get()) == 0) {
            append(videos.get(), path);  // an empty folder fails in its row
            continue;
        }
        check(PyList_SetSlice(videos.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, inside.get()));
    }
    return videos;
}

namespace {

// The summary's header: a column a value of summary_row.
Ref summary_header() {
    const std::string amount = unit().amount, rate = unit().column;
    return check(Py_BuildValue("[ssssssssssss]", "file", "probe", "duration", "frames", "seconds",
                               (amount + "_charted").c_str(), (amount + "_all").c_str(), ("average_" + rate).c_str(),
                               ("peak_" + rate).c_str(), "peak_second", ("min_" + rate).c_str(), "error"));
}

// What a batch keeps of each file, in order: its row in the summary, the
// columns that follow the rest, its entry in `runs` and, once charted, its
// line in the comparison chart.
struct BatchResults {
    Ref runs = check(PyList_New(0));
    Ref lines = check(PyList_New(0));
    Ref rows = check(PyList_New(0));
    Ref shares = check(PyList_New(0));
    Ref drawn_seconds = check(PyList_New(0));  // the column that follows the rest
    Ref peaks = check(PyList_New(0));
    Ref facts = check(PyList_New(0));  // with VELGRIN_FACTS=1, each row's fact cells
    Ref first_charted, first_error;
    PyObject* first_video = nullptr;
    PyObject* first_saved_name = nullptr;
    Py_ssize_t failed = 0;

    BatchResults() { append(rows.get(), summary_header().get()); }

    // The run in the namespace, of `video`, charted.
    void add_charted(PyObject* video, PyObject* saved_name) {
        const Settings& s = settings();
        Ref line;
        const Summary summary = summarise_run(video, line);
        tell_when_the_range_misses(video, line.get());
        append(lines.get(), line.get());
        append(rows.get(), summary_row(video, &summary, nullptr).get());
        append(drawn_seconds.get(), summary.drawn_seconds.get());
        append(shares.get(), s.frame_types ? type_shares().get() : Py_None);
        append(peaks.get(), s.peak_seconds > 0 ? run_peak().get() : Py_None);
        append(facts.get(), s.stream_facts ? fact_cells().get() : Py_None);
        append(runs.get(), run_entry(video, nullptr).get());
        if (!first_charted) {
            first_charted = check(PyDict_Copy(handles().namespace_.get()));
            first_video = video;
            first_saved_name = saved_name;
        }
    }

    // What the batch keeps of a charted file, taken from the run in the
    // namespace, kept until the file's turn comes (with drawers, once its
    // chart is saved).
    struct Charted {
        PyObject* video;
        PyObject* saved_name;
        Summary summary;
        Ref line, shares, peak, facts, entry, space;
        Ref range_missed;  // the line that says the range misses the file, or null
    };

    // The same in two steps, for the drawers: what the file's row needs,
    // taken from the namespace once its stages are done; then the row and
    // the rest added in its turn.
    Charted charted(PyObject* video, PyObject* saved_name) {
        const Settings& s = settings();
        Ref line;
        Summary summary = summarise_run(video, line);
        Ref its_shares = s.frame_types ? type_shares() : Ref::borrow(Py_None);
        Ref peak = s.peak_seconds > 0 ? run_peak() : Ref::borrow(Py_None);
        Ref its_facts = s.stream_facts ? fact_cells() : Ref::borrow(Py_None);
        Ref entry = run_entry(video, nullptr);
        // The namespace as it stands, while no file is charted yet.
        Ref space = first_charted ? Ref() : check(PyDict_Copy(handles().namespace_.get()));
        Ref range_missed = range_miss_line(video, line.get());
        return {video,           saved_name,          std::move(summary), std::move(line),
                std::move(its_shares), std::move(peak), std::move(its_facts), std::move(entry),
                std::move(space), std::move(range_missed)};
    }

    void add(Charted file) {
        if (file.range_missed) tell_on_stderr(file.range_missed.get());
        append(lines.get(), file.line.get());
        append(rows.get(), summary_row(file.video, &file.summary, nullptr).get());
        append(drawn_seconds.get(), file.summary.drawn_seconds.get());
        append(shares.get(), file.shares.get());
        append(peaks.get(), file.peak.get());
        append(facts.get(), file.facts.get());
        append(runs.get(), file.entry.get());
        if (!first_charted) {
            first_charted = std::move(file.space);
            first_video = file.video;
            first_saved_name = file.saved_name;
        }
    }

    void add_failed(PyObject* video, PyObject* error) { add_failed(video, error, run_entry(video, error).get()); }

    // `entry`: the file's entry in `runs`, its error in it.
    void add_failed(PyObject* video, PyObject* error, PyObject* entry) {
        tell_failure(video, error);
        append(rows.get(), summary_row(video, nullptr, error).get());
        append(drawn_seconds.get(), names().empty_text.get());
        ++failed;
        append(shares.get(), Py_None);
        append(peaks.get(), Py_None);
        append(facts.get(), Py_None);
        append(runs.get(), entry);
        if (!first_error) first_error = Ref::borrow(error);
    }

    // The summary's columns after the first twelve, and with VELGRIN_SAVE=1
    // summary.csv.
    void finish_summary() {
        const Settings& s = settings();
        if (s.frame_types) add_share_columns(rows.get(), shares.get());
        // drawn_seconds: the count of seconds the average, peak and least are
        // over (those from the one that holds the first frame).
        append(PyList_GET_ITEM(rows.get(), 0), check(PyUnicode_FromString("drawn_seconds")).get());
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(drawn_seconds.get()); ++at)
            append(PyList_GET_ITEM(rows.get(), at + 1), PyList_GET_ITEM(drawn_seconds.get(), at));
        if (s.peak_seconds > 0) add_peak_columns(rows.get(), peaks.get());
        if (s.stream_facts) add_fact_columns(rows.get(), facts.get());
        if (s.save_results) save_summary(rows.get());
    }

    // The one chart of a batch of `count` files: the comparison, or the
    // single chart of its one charted file.
    void show(Py_ssize_t count) {
        if (PyList_GET_SIZE(lines.get()) == 1) {
            use_saved_name(first_saved_name);
            if (count > 1) window_note() = check(PyUnicode_FromFormat(" (1 of %zd files charted)", count));
            draw_single_chart(first_video, true);
            window_note() = Ref();
            use_saved_name(nullptr);
            return;
        }
        Ref title = check(PyUnicode_FromFormat("%zd of %zd files charted", PyList_GET_SIZE(lines.get()), count));
        draw_comparison_chart(title.get(), lines.get());
    }
};

// The probe sources of a batch's files: those the early start began on
// the first files, then each started as the file `side_by_side` places
// before it is reached.
class BatchSources {
public:
    BatchSources(std::vector<std::unique_ptr<ProbeSource>> early, PyObject* videos)
        : videos_(videos), count_(PyList_GET_SIZE(videos)), side_by_side_(tools_side_by_side()),
          sources_(static_cast<std::size_t>(count_)) {
        for (; started_ < count_ && started_ < static_cast<Py_ssize_t>(early.size()); ++started_)
            sources_[place(started_)] = std::move(early[place(started_)]);
        if (started_ == 0) started_ = 1;  // the first file's probe stage starts its own
    }

    // The source of file `at`, the files after it started ahead.
    std::unique_ptr<ProbeSource> take(Py_ssize_t at) {
        for (; started_ < count_ && started_ < at + side_by_side_; ++started_)
            sources_[place(started_)] = start_probe_on(PyList_GET_ITEM(videos_, started_));
        return std::move(sources_[place(at)]);
    }

private:
    static std::size_t place(Py_ssize_t at) { return static_cast<std::size_t>(at); }

    PyObject* videos_;
    const Py_ssize_t count_, side_by_side_;
    std::vector<std::unique_ptr<ProbeSource>> sources_;
    Py_ssize_t started_ = 0;
};

// The stages of one file of a batch, to its data.
void run_stages_of_batch_file(PyObject* video, std::unique_ptr<ProbeSource> source, Py_ssize_t at) {
    if (is_folder(video)) {
        source.reset();
        raise_no_videos_in(video);
    }
    if (at > 0) bind_frame_lists();
    run_file_stages(std::move(source), video);
    require_a_whole_second();
}

// One file of a batch charted by the stages of a single run, with its
// own chart saved when VELGRIN_SAVE=1 asks.
void chart_file_of_batch(PyObject* video, std::unique_ptr<ProbeSource> source, Py_ssize_t at) {
    run_stages_of_batch_file(video, std::move(source), at);
    if (settings().save_results) {
        // Its own single chart, saved as its single run saves it.
        draw_single_chart(video, false);
        keep_batch_figure();
    }
}

// --- with drawers (VELGRIN_DRAWERS) ---------------------------------------------
//
// Each file's stages run here as without them, and its chart is sent to a
// drawer; what the batch does with the file once its stages are done (its
// row, its lines on the console, its failure) waits for its turn, the
// files in order, once the files before it are done and its chart saved.
// So the console shows each stream's lines as the batch without drawers
// shows them, only later.

// A file's lines on standard output and standard error, held from its
// start until its turn.
class HeldOutput {
public:
    HeldOutput() {
        Ref io = check(PyImport_ImportModule("io"));
        out_ = check(PyObject_CallMethod(io.get(), "StringIO", nullptr));
        err_ = check(PyObject_CallMethod(io.get(), "StringIO", nullptr));
        real_out_ = Ref::borrow(PySys_GetObject("stdout"));
        real_err_ = Ref::borrow(PySys_GetObject("stderr"));
        check(PySys_SetObject("stdout", out_.get()));
        check(PySys_SetObject("stderr", err_.get()));
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    ~HeldOutput() {
        keeping_first_error([&] {
            check(PySys_SetObject("stdout", real_out_ ? real_out_.get() : Py_None));
            check(PySys_SetObject("stderr", real_err_ ? real_err_.get() : Py_None));
        });
    }
    std::pair<Ref, Ref> texts() const {
        return {check(PyObject_CallMethod(out_.get(), "getvalue", nullptr)),
                check(PyObject_CallMethod(err_.get(), "getvalue", nullptr))};
    }

private:
    Ref out_, err_, real_out_, real_err_;
};

// Held lines written out.
void write_held(PyObject* out, PyObject* err) {
    if (out != nullptr && PyUnicode_GET_LENGTH(out) > 0) {
        PyObject* stdout_now = PySys_GetObject("stdout");
        if (stdout_now != nullptr && stdout_now != Py_None)
            call_method(stdout_now, names().write.get(), {out});
    }
    if (err != nullptr && PyUnicode_GET_LENGTH(err) > 0) tell_on_stderr(err);
}

// A file whose turn has not come.
struct HeldFile {
    PyObject* video = nullptr;
    Ref out, err;
    std::optional<BatchResults::Charted> charted;
    Ref error, entry;  // a failure of the file here, and its entry in `runs`
    int drawer = -1;   // the drawer that draws its chart
};

void take_turn(HeldFile& file, BatchResults& results, Drawers& drawers) {
    write_held(file.out.get(), file.err.get());
    if (file.drawer >= 0) {
        DrawnChart drawn = drawers.take(file.drawer);
        write_held(drawn.out.get(), drawn.err.get());
        if (drawn.warned)
            for (Py_ssize_t at = 0; at < PyList_GET_SIZE(drawn.warned.get()); ++at) {
                PyObject* warning = PyList_GET_ITEM(drawn.warned.get(), at);
                warn_as_the_batch(PyTuple_GET_ITEM(warning, 0), PyTuple_GET_ITEM(warning, 1));
            }
        if (drawn.error) {
            // What is no Exception ends the batch, as it does when it is
            // raised here.
            if (!PyErr_GivenExceptionMatches(drawn.error.get(), PyExc_Exception)) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(drawn.error.get())), drawn.error.get());
                fail();
            }
            check(PyDict_SetItem(file.charted->entry.get(), names().error.get(), drawn.error.get()));
            results.add_failed(file.video, drawn.error.get(), file.charted->entry.get());
            return;
        }
    }
    if (file.charted) results.add(std::move(*file.charted));
    else results.add_failed(file.video, file.error.get(), file.entry.get());
}

void run_batch_with_drawers(PyObject* listed, PyObject* saved_names, BatchSources& sources, BatchResults& results,
                            std::unique_ptr<Drawers> drawers) {
    const Py_ssize_t count = PyList_GET_SIZE(listed);
    std::deque<HeldFile> held;
    auto next_turn = [&] {
        HeldFile file = std::move(held.front());
        held.pop_front();
        take_turn(file, results, *drawers);
    };
    try {
        for (Py_ssize_t at = 0; at < count; ++at) {
            // A file is sent only where a drawer has room for it: until
            // then the files before it take their turns.
            while (!held.empty() && !drawers->can_take() && drawers->any_left()) next_turn();
            PyObject* video = PyList_GET_ITEM(listed, at);
            PyObject* saved_name = PyList_GET_ITEM(saved_names, at);
            std::unique_ptr<ProbeSource> source = sources.take(at);
            use_saved_name(saved_name);
            HeldFile file;
            file.video = video;
            {
                HeldOutput output;
                try {
                    run_stages_of_batch_file(video, std::move(source), at);
                    file.charted = results.charted(video, saved_name);
                    file.drawer = drawers->send(video, saved_name);
                    if (file.drawer < 0) {
                        // No drawer left: drawn here.
                        draw_single_chart(video, false);
                        keep_batch_figure();
                    }
                } catch (const PyErrorPending&) {
                    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                        ErrorScope ending;
                        std::tie(file.out, file.err) = output.texts();
                        held.push_back(std::move(file));
                        throw;
                    }
                    file.error = Ref::steal(ErrorScope().take());
                    file.charted.reset();
                    close_failed_file_figure();
                    file.entry = run_entry(video, file.error.get());
                }
                std::tie(file.out, file.err) = output.texts();
            }
            held.push_back(std::move(file));
            while (!held.empty() && held.front().drawer < 0) next_turn();
        }
        while (!held.empty()) next_turn();
        drawers->finish();
    } catch (const PyErrorPending&) {
        // A Ctrl-C, a SIGTERM, a SystemExit: the drawers end at once, and
        // what the files read meanwhile said is written out.
        keeping_first_error([&] {
            if (drawers) drawers->end_now();
            for (HeldFile& file : held) write_held(file.out.get(), file.err.get());
            close_failed_file_figure();
            close_batch_figure();
        });
        throw;
    }
}

}  // namespace

void run_batch(std::vector<std::unique_ptr<ProbeSource>> early, std::unique_ptr<Drawers> drawers) {
    // A dropped folder stands for the video files in it.
    Ref listed = batch_videos(check(PySequence_List(lookup(names().listed.get()).get())).get());
    const Py_ssize_t count = PyList_GET_SIZE(listed.get());
    end_unused_early_starts(early, listed.get());
    Ref saved_names = batch_saved_names(listed.get());
    if (count == 0) run_probe(nullptr);  // says that no video was found
    BatchSources sources(std::move(early), listed.get());
    BatchResults results;
    if (!drawers) drawers = Drawers::start_for(count);
    if (drawers && !drawers->fit_to(count)) {
        drawers->finish();
        drawers.reset();
    }
    if (drawers) {
        run_batch_with_drawers(listed.get(), saved_names.get(), sources, results, std::move(drawers));
    } else {
        for (Py_ssize_t at = 0; at < count; ++at) {
            PyObject* video = PyList_GET_ITEM(listed.get(), at);
            std::unique_ptr<ProbeSource> source = sources.take(at);
            use_saved_name(PyList_GET_ITEM(saved_names.get(), at));
            try {
                chart_file_of_batch(video, std::move(source), at);
                results.add_charted(video, PyList_GET_ITEM(saved_names.get(), at));
            } catch (const PyErrorPending&) {
                // Only an Exception is a file's failure: a Ctrl-C, a SystemExit
                // or a GeneratorExit ends the batch, every tool with it.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    keeping_first_error([] {
                        close_failed_file_figure();
                        close_batch_figure();
                    });
                    throw;
                }
                Ref error = Ref::steal(ErrorScope().take());
                close_failed_file_figure();
                results.add_failed(video, error.get());
            }
        }
    }
    use_saved_name(nullptr);
    close_batch_figure();
    if (results.failed > 0)
        tell_on_stderr(check(PyUnicode_FromFormat("velgrin: %zd of %zd file%s failed\n", results.failed, count,
                                                  count == 1 ? "" : "s"))
                           .get());
    if (!results.first_charted) {
        // Every file failed: the import fails with the first file's error.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(results.first_error.get())), results.first_error.get());
        fail();
    }
    check(PyDict_Update(handles().namespace_.get(), results.first_charted.get()));
    store(names().runs.get(), results.runs.get());
    results.finish_summary();
    results.show(count);
}

}  // namespace velgrin
