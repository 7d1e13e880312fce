// The probe command and line 1: the tool found and the words it is run
// with, the line that shows them, and the hint about the other files.
#include <optional>
#include <string>

#include "console.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "probe.hpp"
#include "probe_command.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "words.hpp"

namespace velgrin {

namespace {

// PATH, read through the interpreter like the settings (what a launcher set
// is seen); nothing when it is unset.
std::optional<std::string> path_setting() {
    Ref value = environment_value("PATH");
    // Unset and empty stay apart: nothing here becomes the null that tells find_probe_tool there
    // is no PATH at all, while an empty PATH is passed on as an empty text.
    if (value.get() == Py_None) return std::nullopt;
    return file_system_text(value.get());
}

// The launching script's folder, made absolute.
std::string launcher_folder() {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    Ref launcher = item(attr(lookup(names().sys.get()).get(), names().argv.get()).get(), 0);
    // Made absolute before the folder is taken: the dirname of a bare "launch.py" would be "",
    // whereas from /home/u it becomes /home/u/launch.py and gives /home/u.
    Ref absolute = call_method(os_path.get(), names().abspath.get(), {launcher.get()});
    return file_system_text(call_method(os_path.get(), names().dirname.get(), {absolute.get()}).get());
}

}  // namespace

// Prints the text as it is, and only when the output's encoding cannot hold it prints it again
// with escapes, so that an unusual file name does not end the run.
void print_shown(PyObject* text) {
    try {
        print_one(text);
    } catch (const PyErrorPending&) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw;
        // The error is cleared first because the interpreter calls below must not run with one
        // pending.
        PyErr_Clear();
        Ref out = Ref::borrow(PySys_GetObject("stdout"));
        if (!out || out.get() == Py_None) throw;
        Ref encoding = attr(out.get(), names().encoding.get());
        // Encoding with escapes and decoding again gives a text that the encoding holds
        // throughout: with ASCII output, "é" becomes the four characters \xe9.
        Ref bytes = check(PyObject_CallMethod(text, "encode", "Os", encoding.get(), "backslashreplace"));
        Ref escaped = check(PyObject_CallMethod(bytes.get(), "decode", "O", encoding.get()));
        print_one(escaped.get());
    }
}

ProbeCommand probe_command(PyObject* video) {
    InternedNames& k = names();
    const Settings& s = settings();
    const std::optional<std::string> path = path_setting();
    ProbeCommand command{platform::find_probe_tool(file_system_text(probe_tool_setting().get()),
                                                   launcher_folder(), path ? path->c_str() : nullptr),
                         {}, {}, {}};
    command.tool = check(PyUnicode_DecodeFSDefault(command.search.tool.c_str()));
    command.words = check(PyList_New(0));
    Ref shown = check(PyList_New(0));
    auto add = [&](PyObject* word, PyObject* as_shown) {
        append(command.words.get(), word);
        append(shown.get(), as_shown);
    };
    Ref stream = s.stream.empty() ? k.first_video_stream.copy() : check(PyUnicode_FromString(s.stream.c_str()));
    add(command.tool.get(), command.tool.get());
    // Every stream: no selection at all.
    if (!s.all_streams) {
        add(k.select_streams_flag.get(), k.select_streams_flag.get());
        add(stream.get(), stream.get());
    }
    add(k.show_streams_flag.get(), k.show_streams_flag.get());
    // Threads decode frames; the packet probe decodes none.
    if (!s.reads_packets() && !s.probe_threads.empty()) {
        Ref count = check(PyUnicode_FromString(s.probe_threads.c_str()));
        add(k.threads_flag.get(), k.threads_flag.get());
        add(count.get(), count.get());
    }
    add(k.input_flag.get(), k.input_flag.get());
    Ref input = path_for_the_tool(video);
    add(input.get(), check(PyUnicode_FromFormat("\"%U\"", input.get())).get());
    // A packet run always asks for the flags: packets marked to be
    // discarded are left out (see FrameLists).
    Ref entries = s.all_streams     ? check(PyUnicode_FromString(every_stream_packet_entries))
                  : s.reads_packets() ? k.packet_entries.copy()
                                    : (s.types_read() ? k.typed_probe_entries : k.probe_entries).copy();
    if (facts_read()) {
        const char* plain = PyUnicode_AsUTF8(entries.get());
        if (plain == nullptr) fail();
        // `plain` points into the text `entries` holds, so the longer text is built in a string of
        // its own before `entries` is replaced and its old text may be freed.
        const std::string with_facts = probe_entries(plain);
        entries = check(PyUnicode_FromStringAndSize(with_facts.data(), static_cast<Py_ssize_t>(with_facts.size())));
    }
    add(k.show_entries_flag.get(), k.show_entries_flag.get());
    add(entries.get(), entries.get());
    command.shown = check(PyUnicode_Join(k.space_text.get(), shown.get()));
    return command;
}

// The keys must match the entries probe_command asks for, so the settings are tested in the same
// order: every stream, then packets, then typed frames, then plain frames. A change to one choice
// needs the same change in the other.
const scan::Keys& probe_keys() {
    const Settings& s = settings();
    if (s.all_streams) return every_stream_packet_keys;
    const bool facts = facts_read();
    if (s.reads_packets()) return facts ? packet_keys_with_facts : scan::typed_packet_keys;  // the flags always
    if (s.types_read()) return facts ? typed_frame_keys_with_facts : scan::typed_frame_keys;
    return facts ? frame_keys_with_facts : scan::frame_keys;
}

void tell_about_the_others(PyObject* listed) {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    Py_ssize_t more = 0;
    const Py_ssize_t count = length(listed);
    // Starts at 1 because run_probe charts entry 0. Words that name no existing file are not
    // counted: of three listed with the last one missing, `more` is 1 and the line reads "1 more
    // file was dropped".
    for (Py_ssize_t at = 1; at < count; ++at)
        if (truth(call_method(os_path.get(), names().exists.get(), {item(listed, at).get()}).get())) ++more;
    if (more == 0) return;
    Ref line = check(PyUnicode_FromFormat("velgrin: %zd more file%s dropped and not charted: set VELGRIN_ALL=1, "
                                          "or drop the files onto launch_bulk.py, to chart them all\n",
                                          more, more == 1 ? " was" : "s were"));
    tell_on_stderr(line.get());
}

Ref untyped_entry() { return check(PyUnicode_FromString(settings().reads_packets() ? "other" : "?")); }

}  // namespace velgrin
