// The early start: the tool (or the native read) started on the videos
// while numpy and Matplotlib load, for the probe stage to take over.
#include <algorithm>

#include "batch.hpp"
#include "inputs.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "probe_source.hpp"
#include "settings.hpp"

namespace velgrin {

std::unique_ptr<ProbeSource> start_probe_on(PyObject* video) {
    try {
        std::unique_ptr<ProbeSource> source = probe_source_for(video);
        if (!source->start_ahead()) return nullptr;
        return source;
    } catch (const PyErrorPending& failure) {
        // Whatever stops an early start (a path that cannot be read, a
        // thread that cannot start) is met again, and raised, where the
        // run has always met it; what is no Exception (a Ctrl-C, the
        // program's own handler calling sys.exit) ends the run at once.
        clear_only_an_exception(failure);
        return nullptr;
    }
}

std::vector<std::unique_ptr<ProbeSource>> start_probes_early() {
    std::vector<std::unique_ptr<ProbeSource>> started;
    Ref paths;
    try {
        paths = video_paths_unbound();
        if (paths && settings().batch) paths = batch_videos(paths.get());
    } catch (const PyErrorPending& failure) {
        clear_only_an_exception(failure);  // as in start_probe_on
    }
    if (!paths) return started;
    // A batch starts as many tools as it runs side by side.
    const Py_ssize_t count = std::min(PyList_GET_SIZE(paths.get()), settings().batch ? tools_side_by_side() : 1);
    for (Py_ssize_t at = 0; at < count; ++at) started.push_back(start_probe_on(PyList_GET_ITEM(paths.get(), at)));
    return started;
}

void end_unused_early_starts(std::vector<std::unique_ptr<ProbeSource>>& early, PyObject* videos) {
    const Py_ssize_t count = PyList_GET_SIZE(videos);
    for (std::size_t at = 0; at < early.size(); ++at) {
        if (!early[at]) continue;
        const auto place = static_cast<Py_ssize_t>(at);
        if (place < count && check(PyObject_RichCompareBool(early[at]->video(), PyList_GET_ITEM(videos, place),
                                                            Py_EQ)) == 1)
            continue;
        early[at].reset();
    }
}

}  // namespace velgrin
