// The probe stage: line 1 shown, the source the settings ask for (the probe
// tool's run or the native reader) started or taken over from the early
// start, its records read into the frame lists, and the read ended.
#include "probe.hpp"

#include <string>

#include "frame_lists.hpp"
#include "frame_scan.hpp"
#include "interpreter.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe_source.hpp"
#include "progress_line.hpp"
#include "run_state.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

// A plain run charts one video file; a folder given to it would reach the
// tool, which says only "Is a directory".
void refuse_a_folder(PyObject* video) {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    if (!truth(check(PyObject_CallMethod(os_path.get(), "isdir", "O", video)).get())) return;
    Ref shown = check(PyObject_Repr(video));
    const char* text = PyUnicode_AsUTF8(shown.get());
    if (text == nullptr) fail();
    raise_text(PyExc_IsADirectoryError, std::string(text) + " is a folder, and a plain run charts one video file: "
                                                             "chart the videos in a folder with launch_bulk.py, "
                                                             "or with VELGRIN_ALL=1");
}

}  // namespace

ProbeSource::ProbeSource(PyObject* video) : video_(Ref::borrow(video)), command_(probe_command(video)) {}

Ref ProbeSource::tool_found() const { return command_.search.missing.empty() ? command_.tool.copy() : Ref(); }

std::unique_ptr<ProbeSource> probe_source_for(PyObject* video) {
    return settings().probe == ProbeKind::native ? native_source(video) : tool_source(video);
}

void run_probe(std::unique_ptr<ProbeSource> early, PyObject* given) {
    InternedNames& k = names();
    Ref video = Ref::borrow(given);
    if (!video) {
        Ref listed = lookup(k.listed.get());
        if (length(listed.get()) == 0)
            raise_text(PyExc_IndexError,
                       "no video path was found on the command line: name a video file that exists (any "
                       "name will do), or a path ending in .mp4, .mkv or .mov");
        video = item(listed.get(), 0);
        refuse_a_folder(video.get());
    }
    ProbeFacts& facts = probe_facts();
    facts.video = video.copy();
    facts.source.reset();
    std::unique_ptr<ProbeSource> source = probe_source_for(video.get());
    facts.tool = source->tool_found();
    store(k.ffprobe_args.get(), source->line_1().get());
    print_shown(lookup(k.ffprobe_args.get()).get());
    if (!given) tell_about_the_others(lookup(k.listed.get()).get());
    source->start(std::move(early));

    FrameLists lists(probe_keys(), settings().reads_packets(), settings().types_read());
    try {
        ProgressLine progress = source->progress_line();
        while (source->next_records(lists)) progress.update(source->records_read(), source->time_reached());
        progress.erase_at_end();
    } catch (const PyErrorPending&) {
        // A read ended early (a Ctrl-C, a failed read) leaves what it read
        // as the tool's run leaves it: each time beside its size.
        keeping_first_error([&] { lists.release_held_times(); });
        throw;
    }
    source->finish(lists);
    // Kept for the message when no record was read (see frame_statistics).
    facts.source = std::move(source);
    // One record is what a song's cover picture gives.
    if (length(lookup(k.time_list.get()).get()) == 1) refuse_a_cover_picture();
}

}  // namespace velgrin
