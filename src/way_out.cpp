// The file's streams, asked of the probe tool after a run found nothing to
// chart: a cover picture where a video was expected, or only sound.
#include "way_out.hpp"

#include <optional>
#include <string>

#include "namespace.hpp"
#include "run_state.hpp"
#include "settings.hpp"
#include "words.hpp"

namespace velgrin {

namespace {

struct Streams {
    long videos = 0;              // video streams that are not pictures
    long pictures = 0;            // attached pictures
    bool first_is_picture = false;
    long first_video = -1;        // the place of the first that is not among the video streams
    long sounds = 0;
};

// The tool's list of the file's streams, or nothing when it cannot be had
// (the tool fails, or takes over a minute): the message is then the plain
// one.
std::optional<Streams> file_streams() {
    ProbeFacts& facts = probe_facts();
    if (!facts.tool || !facts.video) return std::nullopt;
    try {
        Ref subprocess = check(PyImport_ImportModule("subprocess"));
        Ref json = check(PyImport_ImportModule("json"));
        Ref command = check(Py_BuildValue("[OsssssssO]", facts.tool.get(), "-v", "error", "-show_entries",
                                          "stream=codec_type:stream_disposition=attached_pic", "-of", "json",
                                          "-i", path_for_the_tool(facts.video.get()).get()));
        Ref devnull = attr(subprocess.get(), check(PyUnicode_InternFromString("DEVNULL")).get());
        Ref keywords = check(Py_BuildValue("{sOsOsi}", "capture_output", Py_True, "stdin", devnull.get(),
                                           "timeout", 60));
        Ref arguments = check(PyTuple_Pack(1, command.get()));
        Ref done = check(PyObject_Call(attr(subprocess.get(), check(PyUnicode_InternFromString("run")).get()).get(),
                                       arguments.get(), keywords.get()));
        Ref said = check(PyObject_CallMethod(json.get(), "loads", "O",
                                             attr(done.get(), names().stdout_name.get()).get()));
        Ref streams = check(PyObject_CallMethod(said.get(), "get", "sO", "streams", check(PyList_New(0)).get()));
        Streams counted;
        for (Py_ssize_t at = 0; at < length(streams.get()); ++at) {
            Ref stream = item(streams.get(), at);
            Ref kind = check(PyObject_CallMethod(stream.get(), "get", "s", "codec_type"));
            Ref disposition = check(PyObject_CallMethod(stream.get(), "get", "sO", "disposition", check(PyDict_New()).get()));
            Ref picture = check(PyObject_CallMethod(disposition.get(), "get", "si", "attached_pic", 0));
            if (PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "video") == 0) {
                const bool is_picture = truth(picture.get());
                if (counted.videos + counted.pictures == 0) counted.first_is_picture = is_picture;
                if (!is_picture && counted.first_video < 0) counted.first_video = counted.videos + counted.pictures;
                ++(is_picture ? counted.pictures : counted.videos);
            } else if (PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "audio") == 0) {
                ++counted.sounds;
            }
        }
        return counted;
    } catch (const PyErrorPending& failure) {
        // A Ctrl-C or a program's own SystemExit ends the run as anywhere
        // else; only an ordinary failure leaves the plain message.
        clear_only_an_exception(failure);
        return std::nullopt;
    }
}

bool default_stream() { return settings().stream.empty() || settings().stream == "v:0"; }

std::string shown_video() {
    Ref shown = check(PyObject_Repr(probe_facts().video.get()));
    const char* text = PyUnicode_AsUTF8(shown.get());
    if (text == nullptr) fail();
    return text;
}

}  // namespace

void refuse_a_cover_picture() {
    if (!default_stream()) return;
    const std::optional<Streams> streams = file_streams();
    if (!streams || !streams->first_is_picture) return;
    const std::string what = streams->videos == 0 ? "the only video stream of " : "the first video stream of ";
    std::string way = streams->sounds > 0 ? "chart its sound with VELGRIN_STREAM=a:0" : "";
    if (streams->videos > 0)
        way = "chart its video with VELGRIN_STREAM=v:" + std::to_string(streams->first_video) +
              (way.empty() ? "" : ", or ") + way;
    raise_text(PyExc_ValueError, what + shown_video() +
                                     " is a cover picture (a still image attached to the file), which has no "
                                     "bitrate to chart" + (way.empty() ? "" : "; " + way));
}

std::string sound_only_note() {
    if (!default_stream()) return "";
    const std::optional<Streams> streams = file_streams();
    if (!streams || streams->videos + streams->pictures > 0 || streams->sounds == 0) return "";
    return "; this file has sound: chart it with VELGRIN_STREAM=a:0";
}

}  // namespace velgrin
