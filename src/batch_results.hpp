// What the batch's two ways share: each chart drawn in turn (batch.cpp) and
// the charts drawn by drawers (batch_drawers.cpp). What the batch keeps of
// each file, the probe sources of its files, and one file's stages.
#pragma once

#include <memory>
#include <vector>

#include "probe_source.hpp"
#include "pyref.hpp"

namespace velgrin {

class Drawers;

// The numbers of the summary of one charted file, as repr writes them.
struct Summary {
    Ref duration, frames, seconds, charted, all, average, peak, peak_second, least, drawn_seconds;
};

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
    // Whether add() draws each line on the comparison chart as it is added
    // (the batch with drawers, which waits on them meanwhile), from the
    // second on, rather than the chart being drawn whole at the end.
    bool lines_drawn_as_added = false;

    BatchResults();

    // The run in the namespace, of `video`, charted.
    void add_charted(PyObject* video, PyObject* saved_name);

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
    Charted charted(PyObject* video, PyObject* saved_name);
    void add(Charted file);
    // Lines no longer drawn as added (a file's chart is drawn here), those
    // drawn let go: the comparison chart is drawn whole at the end.
    void draw_lines_at_the_end();

    void add_failed(PyObject* video, PyObject* error);
    // `entry`: the file's entry in `runs`, its error in it.
    void add_failed(PyObject* video, PyObject* error, PyObject* entry);

    // The summary's columns after the first twelve, and with VELGRIN_SAVE=1
    // summary.csv.
    void finish_summary();

    // The one chart of a batch of `count` files: the comparison, or the
    // single chart of its one charted file.
    void show(Py_ssize_t count);

private:
    void draw_added_line();
    Ref lines_warned;  // (category, text) of each warning the lines drawn met
};

// The probe sources of a batch's files: those the early start began on
// the first files, then each started as the file `side_by_side` places
// before it is reached.
class BatchSources {
public:
    BatchSources(std::vector<std::unique_ptr<ProbeSource>> early, PyObject* videos);

    // The source of file `at`, the files after it started ahead.
    std::unique_ptr<ProbeSource> take(Py_ssize_t at);

private:
    static std::size_t place(Py_ssize_t at) { return static_cast<std::size_t>(at); }

    PyObject* videos_;
    const Py_ssize_t count_, side_by_side_;
    std::vector<std::unique_ptr<ProbeSource>> sources_;
    Py_ssize_t started_ = 0;
};

// The file's entry in `runs`, from the run in the namespace; `error` its
// failure, or null.
Ref run_entry(PyObject* video, PyObject* error);

// The stages of one file of a batch, to its data.
void run_stages_of_batch_file(PyObject* video, std::unique_ptr<ProbeSource> source, Py_ssize_t at);

// The batch's files, each chart drawn by `drawers`.
void run_batch_with_drawers(PyObject* listed, PyObject* saved_names, BatchSources& sources, BatchResults& results,
                            std::unique_ptr<Drawers> drawers);

}  // namespace velgrin
