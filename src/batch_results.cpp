// What a batch keeps of each file, in order: its row in the summary (and
// summary.csv), its entry in `runs`, its line in the comparison chart; and
// the one chart a batch shows.
#include "batch_results.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "aggregate.hpp"
#include "batch.hpp"
#include "chart.hpp"
#include "console.hpp"
#include "drawers.hpp"
#include "handles.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "saved_names.hpp"
#include "saving.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "view.hpp"

namespace velgrin {

namespace {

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

}  // namespace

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

namespace {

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

// The summary's header: a column a value of summary_row.
Ref summary_header() {
    const std::string amount = unit().amount, rate = unit().column;
    return check(Py_BuildValue("[ssssssssssss]", "file", "probe", "duration", "frames", "seconds",
                               (amount + "_charted").c_str(), (amount + "_all").c_str(), ("average_" + rate).c_str(),
                               ("peak_" + rate).c_str(), "peak_second", ("min_" + rate).c_str(), "error"));
}

}  // namespace

Ref window_title(PyObject* name) {
    if (!window_note()) return Ref::borrow(name);
    return check(PyUnicode_Concat(name, window_note().get()));
}

BatchResults::BatchResults() { append(rows.get(), summary_header().get()); }

void BatchResults::add_charted(PyObject* video, PyObject* saved_name) {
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

BatchResults::Charted BatchResults::charted(PyObject* video, PyObject* saved_name) {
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

void BatchResults::add(Charted file) {
    if (file.range_missed) tell_on_stderr(file.range_missed.get());
    append(lines.get(), file.line.get());
    if (lines_drawn_as_added) draw_added_line();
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

void BatchResults::draw_added_line() {
    const Py_ssize_t added = PyList_GET_SIZE(lines.get());
    if (added < 2) return;  // one charted file shows its own chart
    // What the lines warn of is told when the chart is finished, where the
    // chart drawn whole tells it.
    Ref warnings = check(PyImport_ImportModule("warnings"));
    Ref keywords = check(Py_BuildValue("{sO}", "record", Py_True));
    Ref catcher = check(PyObject_Call(check(PyObject_GetAttrString(warnings.get(), "catch_warnings")).get(),
                                      names().empty_tuple.get(), keywords.get()));
    Ref records = check(PyObject_CallMethod(catcher.get(), "__enter__", nullptr));
    bool drawn = true;
    try {
        check(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "always"));
        for (Py_ssize_t at = added == 2 ? 0 : added - 1; at < added; ++at)
            add_to_comparison_chart(PyList_GET_ITEM(lines.get(), at));
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            keeping_first_error([&] {
                check(PyObject_CallMethod(catcher.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
            });
            throw;
        }
        // Raised again, in its place, by the chart drawn whole at the end.
        PyErr_Clear();
        drawn = false;
    }
    check(PyObject_CallMethod(catcher.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!drawn) {
        draw_lines_at_the_end();
        return;
    }
    if (!lines_warned) lines_warned = check(PyList_New(0));
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(records.get()); ++at) {
        PyObject* record = PyList_GET_ITEM(records.get(), at);
        Ref category = check(PyObject_GetAttrString(record, "category"));
        Ref text = check(PyObject_Str(check(PyObject_GetAttrString(record, "message")).get()));
        append(lines_warned.get(), check(PyTuple_Pack(2, category.get(), text.get())).get());
    }
}

void BatchResults::draw_lines_at_the_end() {
    lines_drawn_as_added = false;
    lines_warned = Ref();
    drop_comparison_chart();
}

void BatchResults::add_failed(PyObject* video, PyObject* error) { add_failed(video, error, run_entry(video, error).get()); }

void BatchResults::add_failed(PyObject* video, PyObject* error, PyObject* entry) {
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

void BatchResults::finish_summary() {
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

void BatchResults::show(Py_ssize_t count) {
    if (PyList_GET_SIZE(lines.get()) == 1) {
        use_saved_name(first_saved_name);
        if (count > 1) window_note() = check(PyUnicode_FromFormat(" (1 of %zd files charted)", count));
        draw_single_chart(first_video, true);
        window_note() = Ref();
        use_saved_name(nullptr);
        return;
    }
    Ref title = check(PyUnicode_FromFormat("%zd of %zd files charted", PyList_GET_SIZE(lines.get()), count));
    if (lines_drawn_as_added && comparison_chart_begun()) {
        if (lines_warned)
            for (Py_ssize_t at = 0; at < PyList_GET_SIZE(lines_warned.get()); ++at) {
                PyObject* warning = PyList_GET_ITEM(lines_warned.get(), at);
                warn_from_the_launcher(PyTuple_GET_ITEM(warning, 0), PyTuple_GET_ITEM(warning, 1));
            }
        finish_comparison_chart(title.get());
    } else {
        draw_comparison_chart(title.get(), lines.get());
    }
}

}  // namespace velgrin
