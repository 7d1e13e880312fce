// The drawers of a saving batch (VELGRIN_DRAWERS): processes of their own,
// each a fresh interpreter that loads this same module file as
// velgrin_drawer, which draw and save the batch's charts while the
// importing thread reads the next files.
#pragma once

#include <memory>
#include <vector>

#include "pyref.hpp"

namespace velgrin {

// What a drawer made of one file's chart: what it told on standard output
// and standard error while it drew (texts), the warnings it met (a list of
// (category, text)), and the chart's failure, null when it was saved.
struct DrawnChart {
    Ref out, err, warned, error;
};

// A warning a drawer met, shown as the batch shows those it meets itself:
// from the launcher's line that imports velgrin (the first frame outside
// the import machinery), under the warnings filters of the batch, which
// show it once where it would be shown once.
void warn_as_the_batch(PyObject* category, PyObject* text);
// The same of a warning the batch recorded itself, of its `category` (a
// Warning class).
void warn_from_the_launcher(PyObject* category, PyObject* text);

class Drawers {
public:
    // The drawers of a saving batch of `files` files, as VELGRIN_DRAWERS
    // asks and the files pay for; null when no drawer is to be started
    // (the setting unset, a batch of one or two files, no interpreter to
    // start).
    static std::unique_ptr<Drawers> start_for(Py_ssize_t files);
    // The same before numpy and Matplotlib load, for the files the dropped
    // words name (a folder: as many as it holds), so that the drawers'
    // starts run beside those imports.
    static std::unique_ptr<Drawers> start_early();
    // Once the batch knows its `files`: the drawers beyond those they pay
    // for ended; false when none is left to draw (the batch then draws in
    // turn). Each is told the screen the batch's figures find.
    bool fit_to(Py_ssize_t files);
    // Every drawer killed, when the batch ends by an error, and reaped.
    ~Drawers();
    Drawers(const Drawers&) = delete;
    Drawers& operator=(const Drawers&) = delete;

    // Whether a drawer could take a file now; false when each holds as
    // many as it may, or none is left.
    bool can_take() const;
    // Whether any drawer is left (one that ended is gone).
    bool any_left() const;
    // The chart of `video`, from the run in the namespace, sent to a
    // drawer: its number, or -1 when none is left (the file is then drawn
    // here).
    int send(PyObject* video, PyObject* saved_name);
    // The result of the oldest file drawer `drawer` holds, waited for. A
    // drawer that ended before it sent one fails each file it held.
    DrawnChart take(int drawer);
    // Once every file is taken: every drawer told to end (killed when it
    // does not within seconds) and reaped. Throws what came meanwhile (a
    // Ctrl-C).
    void finish();
    // The drawers ended at once, the files they hold let go.
    void end_now() noexcept;

    struct Drawer;

private:
    Drawers() = default;
    static Py_ssize_t wanted_for(Py_ssize_t files);
    std::vector<std::unique_ptr<Drawer>> drawers_;
};

// In a drawer's process (the module loaded as velgrin_drawer): the setup
// read from the batch, then each file's chart drawn and saved and its
// result sent back, until the batch closes the pipe.
void serve_as_drawer();

}  // namespace velgrin
