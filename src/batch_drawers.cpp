// A saving batch with drawers (VELGRIN_DRAWERS): each file's stages run
// here as without them, and its chart is sent to a drawer; what the batch
// does with the file once its stages are done (its row, its lines on the
// console, its failure) waits for its turn, the files in order, once the
// files before it are done and its chart saved. So the console shows each
// stream's lines as the batch without drawers shows them, only later.
#include "batch_results.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "batch_figure.hpp"
#include "chart.hpp"
#include "console.hpp"
#include "drawers.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "saved_names.hpp"

namespace velgrin {

namespace {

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

}  // namespace

void run_batch_with_drawers(PyObject* listed, PyObject* saved_names, BatchSources& sources, BatchResults& results,
                            std::unique_ptr<Drawers> drawers) {
    const Py_ssize_t count = PyList_GET_SIZE(listed);
    // The batch waits on its drawers: the comparison chart's lines are
    // drawn meanwhile, as the files take their turns.
    results.lines_drawn_as_added = true;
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
                        // No drawer left: drawn here, on pyplot's figures,
                        // which the comparison chart begun would confuse.
                        results.draw_lines_at_the_end();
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
            drop_comparison_chart();
            for (HeldFile& file : held) write_held(file.out.get(), file.err.get());
            close_failed_file_figure();
            close_batch_figure();
        });
        throw;
    }
}

}  // namespace velgrin
