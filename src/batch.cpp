// Several dropped files (VELGRIN_ALL=1): each charted by the stages of a
// single run, in the order dropped, with up to as many tools running side by
// side as the machine has cores; one chart compares them.
#include "batch.hpp"
#include "batch_results.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "batch_figure.hpp"
#include "chart.hpp"
#include "console.hpp"
#include "drawers.hpp"
#include "handles.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "saved_names.hpp"
#include "saving.hpp"
#include "settings.hpp"

namespace velgrin {

namespace {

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

// The batch's values (`runs`, the comparison chart's lines, the summary's
// rows) live as long as the process, as the imports' do: frozen out of the
// collector's generations once its chart is shown, so that the exit does
// not walk them again: the exit of a batch of 1,000 files with drawers took
// some 0.3 s, mostly the comparison chart's lines, and takes 0.04 s.
void freeze_the_batch() {
    Ref gc = check(PyImport_ImportModule("gc"));
    check(PyObject_CallMethod(gc.get(), "freeze", nullptr));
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

}  // namespace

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

BatchSources::BatchSources(std::vector<std::unique_ptr<ProbeSource>> early, PyObject* videos)
    : videos_(videos), count_(PyList_GET_SIZE(videos)), side_by_side_(tools_side_by_side()),
      sources_(static_cast<std::size_t>(count_)) {
    for (; started_ < count_ && started_ < static_cast<Py_ssize_t>(early.size()); ++started_)
        sources_[place(started_)] = std::move(early[place(started_)]);
    if (started_ == 0) started_ = 1;  // the first file's probe stage starts its own
}

std::unique_ptr<ProbeSource> BatchSources::take(Py_ssize_t at) {
    for (; started_ < count_ && started_ < at + side_by_side_; ++started_)
        sources_[place(started_)] = start_probe_on(PyList_GET_ITEM(videos_, started_));
    return std::move(sources_[place(at)]);
}

void run_stages_of_batch_file(PyObject* video, std::unique_ptr<ProbeSource> source, Py_ssize_t at) {
    if (is_folder(video)) {
        source.reset();
        raise_no_videos_in(video);
    }
    if (at > 0) bind_frame_lists();
    run_file_stages(std::move(source), video);
    require_a_whole_second();
}

namespace {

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
    const bool with_drawers = static_cast<bool>(drawers);
    if (with_drawers) {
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
    try {
        check(PyDict_Update(handles().namespace_.get(), results.first_charted.get()));
        store(names().runs.get(), results.runs.get());
        results.finish_summary();
    } catch (const PyErrorPending&) {
        drop_comparison_chart();
        throw;
    }
    results.show(count);
    if (with_drawers) freeze_the_batch();
}

}  // namespace velgrin
