// The early start: the tool (or the native read) started on the videos
// while numpy and Matplotlib load, for the probe stage to take over.
#include <algorithm>

#include "child_run.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe_parts.hpp"
#include "settings.hpp"

namespace velgrin {

std::unique_ptr<ChildRun> start_probe_on(PyObject* video) {
    try {
        if (settings().probe == ProbeKind::native) {
            const std::string path = file_system_text(video);
            native_reads_ahead().emplace_back(path, start_native_read(path));
            return nullptr;
        }
        const ProbeCommand command = probe_command(video);
        if (!command.search.missing.empty()) return nullptr;  // the probe phase says so, where it always has
        return ChildRun::start(command.words.get(), probe_keys(), nullptr);
    } catch (const PyErrorPending&) {
        // Whatever stops an early start (a path that cannot be read, a
        // thread that cannot start) is met again, and raised, where the
        // run has always met it; what is no Exception (a Ctrl-C, the
        // program's own handler calling sys.exit) ends the run at once.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return nullptr;
    }
}

std::vector<std::unique_ptr<ChildRun>> start_probes_early() {
    std::vector<std::unique_ptr<ChildRun>> started;
    Ref paths;
    try {
        paths = video_paths_unbound();
        if (paths && settings().batch) paths = batch_videos(paths.get());
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;  // as in start_probe_on
        PyErr_Clear();
    }
    native_reads_ahead().clear();
    if (!paths) return started;
    // A batch starts as many tools as it runs side by side.
    const Py_ssize_t count = std::min(PyList_GET_SIZE(paths.get()), settings().batch ? tools_side_by_side() : 1);
    for (Py_ssize_t at = 0; at < count; ++at) started.push_back(start_probe_on(PyList_GET_ITEM(paths.get(), at)));
    return started;
}

}  // namespace velgrin
