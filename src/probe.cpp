// The probe stage: the command shown, the tool run on the video (or the
// native reader, probe_native.cpp), its output scanned into the frame lists,
// and the child reaped.
#include <algorithm>
#include <cerrno>
#include <string>

#include "child_run.hpp"
#include "frame_lists.hpp"
#include "frame_scan.hpp"
#include "namespace.hpp"
#include "notes.hpp"
#include "phases.hpp"
#include "probe_parts.hpp"
#include "progress_line.hpp"
#include "run_state.hpp"
#include "settings.hpp"
#include "way_out.hpp"

namespace velgrin {

namespace {

using scan::Block;

// Raises the interpreter's own UnicodeDecodeError for bytes the decoder
// found not to be UTF-8.
[[noreturn]] void raise_not_utf8(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (text != nullptr) {
        Py_DECREF(text);
        PyErr_SetString(PyExc_SystemError, "the probe's output was judged not UTF-8, yet it decodes");
    }
    fail();
}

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

void run_probe(std::unique_ptr<ChildRun> early, PyObject* given) {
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
    probe_facts().video = video.copy();
    if (settings().probe == ProbeKind::native) return run_native_probe(video.get(), given != nullptr);

    const bool packets = settings().reads_packets();
    const scan::Keys& keys = probe_keys();
    const ProbeCommand command = probe_command(video.get());
    probe_facts().tool = command.tool.copy();
    store(k.ffprobe_args.get(), command.shown.get());
    print_shown(lookup(k.ffprobe_args.get()).get());
    if (!given) tell_about_the_others(lookup(k.listed.get()).get());

    if (!command.search.missing.empty()) {
        Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                command.search.missing.c_str(), command.tool.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        fail();
    }
    // The tool started while numpy and Matplotlib loaded is taken over when
    // it runs this very command, from this working folder, as this tool;
    // otherwise it is ended and reaped, and the command run.
    std::unique_ptr<ChildRun> run;
    if (early && early->runs(command.words.get())) {
        run = std::move(early);
        store(k.ffprobe.get(), run->child());
    } else {
        early.reset();
        run = ChildRun::start(command.words.get(), keys, k.ffprobe.get());
    }

    FrameLists lists(keys, packets, settings().types_read());
    scan::FrameScanner scanner(lists, keys);
    ProgressLine progress(packets ? "packet" : "frame", command.tool.get(), video.get(), !packets);
    scan::TextDecoder decoder;
    Block chunk;
    // The end of the output, where the tool writes the stream's section
    // after the records: the length the container gives it.
    std::string tail;
    while (run->next(chunk)) {
        constexpr std::size_t tail_kept = 4096;
        if (chunk.bytes.size() >= tail_kept) tail.clear();
        tail.append(chunk.bytes, chunk.bytes.size() - std::min(chunk.bytes.size(), tail_kept));
        if (tail.size() > 2 * tail_kept) tail.erase(0, tail.size() - tail_kept);
        if (decoder.passes_through(chunk)) {
            scanner.feed(chunk.bytes, &chunk);
        } else {
            const auto text = decoder.decode(chunk.bytes, false);
            if (!text) raise_not_utf8(chunk.bytes);
            scanner.feed(*text);
        }
        progress.update(scanner.frames(), scanner.last_time());
    }
    progress.erase_at_end();
    chunk.bytes.clear();
    const auto text = decoder.decode(chunk.bytes, true);
    if (!text) raise_not_utf8(chunk.bytes);
    scanner.feed(*text);
    scanner.finish();
    lists.finish(scanner);
    probe_facts().tool_ended = run->finish();
    probe_facts().stderr_said = run->stderr_said();
    note_what_the_probe_met(container_seconds_in(tail), damage_the_tool_reported(probe_facts().stderr_said));
    // One record is what a song's cover picture gives.
    if (length(lookup(k.time_list.get()).get()) == 1) refuse_a_cover_picture();
}

}  // namespace velgrin
