// The names of the saved files: stems, whole names where stems collide,
// numbers where even those do, and the stream's mark.
#include "saved_names.hpp"

#include <string>

#include "inputs.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "settings.hpp"

namespace velgrin {

namespace {

// Never freed, as the process record is not: it may outlive the interpreter.
Ref& current_name() {
    static Ref* name = new Ref();
    return *name;
}

Ref path_part(PyObject* video, PyObject* part) {
    return attr(call(lookup(names().Path.get()).get(), {video}).get(), part);
}

Ref folded(PyObject* text) { return check(PyObject_CallMethod(text, "casefold", nullptr)); }

// ".a0" for a:0; nothing for the first video stream, asked for or not.
std::string stream_mark() {
    // Only the first colon is dropped, so v:1 gives ".v1", and "all", which has none, gives
    // ".all".
    std::string stream = settings().stream;
    if (stream.empty() || stream == "v:0") return "";
    if (const std::size_t colon = stream.find(':'); colon != std::string::npos) stream.erase(colon, 1);
    return "." + stream;
}

}  // namespace

// Works in two passes: stems are all counted before a name is chosen, so the first of two
// colliding files gets its whole name too. For a.mp4 and A.mkv the key "a" counts 2, and the names
// are "a.mp4" and "A.mkv".
Ref batch_saved_names(PyObject* videos) {
    InternedNames& k = names();
    const Py_ssize_t count = PyList_GET_SIZE(videos);
    Ref stems = check(PyList_New(0));
    Ref stem_counts = check(PyDict_New());
    Ref one = new_int(1);
    for (Py_ssize_t at = 0; at < count; ++at) {
        Ref stem = path_part(PyList_GET_ITEM(videos, at), k.stem.get());
        Ref key = folded(stem.get());
        PyObject* seen = PyDict_GetItemWithError(stem_counts.get(), key.get());
        // Null without an error set means the stem is new; with one set, the lookup itself failed.
        if (seen == nullptr && PyErr_Occurred()) fail();
        Ref counted = seen ? check(PyNumber_Add(seen, one.get())) : one.copy();
        check(PyDict_SetItem(stem_counts.get(), key.get(), counted.get()));
        append(stems.get(), stem.get());
    }
    Ref saved = check(PyList_New(0));
    Ref taken = check(PySet_New(nullptr));
    for (Py_ssize_t at = 0; at < count; ++at) {
        PyObject* stem = PyList_GET_ITEM(stems.get(), at);
        PyObject* times = PyDict_GetItemWithError(stem_counts.get(), folded(stem).get());
        if (times == nullptr) fail();
        Ref name = PyLong_AsLong(times) == 1 ? Ref::borrow(stem) : path_part(PyList_GET_ITEM(videos, at), k.name.get());
        Ref candidate = name.copy();
        // A whole name can equal another file's stem: a.mp4.mkv, a.mp4 and a.avi give "a.mp4",
        // "a.mp4 (2)" and "a.avi". Each try numbers `name` afresh, so suffixes never pile up.
        for (long number = 2; check(PySet_Contains(taken.get(), folded(candidate.get()).get())) == 1; ++number)
            candidate = check(PyUnicode_FromFormat("%U (%ld)", name.get(), number));
        check(PySet_Add(taken.get(), folded(candidate.get()).get()));
        append(saved.get(), candidate.get());
    }
    return saved;
}

// Holds its own reference, and the name stays in force for every saved_path call until the next
// call here.
void use_saved_name(PyObject* name) { current_name() = name ? Ref::borrow(name) : Ref(); }

Ref saved_path(PyObject* video, const char* ending) {
    Ref name = current_name() ? current_name().copy() : path_part(video, names().stem.get());
    // Nothing is put between folder and name, so output_folder() has to bring any separator
    // itself. Name "clip", stream a:0 and ending ".bitrate.csv" give "clip.a0.bitrate.csv" after
    // the folder.
    return check(PyUnicode_FromFormat("%U%U%s%s", output_folder().get(), name.get(), stream_mark().c_str(), ending));
}

Ref batch_saved_path(const char* ending) {
    return check(PyUnicode_FromFormat("%Usummary%s%s", output_folder().get(), stream_mark().c_str(), ending));
}

}  // namespace velgrin
