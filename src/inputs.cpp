// The run's inputs: the imports, the dropped file, the frame lists, the
// rebuilt video path and the output folder.
#include <string>

#include "namespace.hpp"
#include "phases.hpp"

namespace velgrin {

namespace {

// The imports, in their order: the standard modules, or numpy and pyplot.
void import_modules(bool plotting) {
    Constants& k = names();
    PyObject* ns = process().namespace_.get();
    auto import = [&](PyObject* module, PyObject* fromlist) {
        return check(PyImport_ImportModuleLevelObject(module, ns, nullptr, fromlist, 0));
    };
    auto import_from = [&](PyObject* module, PyObject* member) {
        Ref fromlist = check(PyList_New(1));
        PyList_SET_ITEM(fromlist.get(), 0, Ref::borrow(member).release());
        Ref package = import(module, fromlist.get());
        PyObject* value = PyObject_GetAttr(package.get(), member);
        if (value == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", member);
            }
            fail();
        }
        return Ref::steal(value);
    };
    if (!plotting) {
        store(k.subprocess.get(), import(k.subprocess.get(), nullptr).get());
        store(k.sys.get(), import(k.sys.get(), nullptr).get());
        store(k.Path.get(), import_from(k.pathlib.get(), k.Path.get()).get());
        store(k.os.get(), import(k.os.get(), nullptr).get());
        store(k.re.get(), import(k.re.get(), nullptr).get());
        return;
    }
    store(k.np.get(), import(k.numpy.get(), nullptr).get());
    store(k.plt.get(), import_from(k.matplotlib.get(), k.pyplot.get()).get());
}

}  // namespace

void import_standard_modules() { import_modules(false); }
void import_plotting_modules() { import_modules(true); }

void bind_output_folder_name() { store(names().output_folder_name.get(), names().folder_name_text.get()); }

namespace {

Ref lookup_argv() { return attr(lookup(names().sys.get()).get(), names().argv.get()); }

bool names_a_file(PyObject* path) {
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    return truth(call(attr(os_path.get(), names().isfile.get()).get(), {path}).get());
}

bool all_name_files(PyObject* paths) {
    const Py_ssize_t count = length(paths);
    for (Py_ssize_t at = 0; at < count; ++at)
        if (!names_a_file(item(paths, at).get())) return false;
    return count > 0;
}

// The existing file wins over the cut at a video name: when every word of
// the command line names a file, the words are the paths as they were
// given; otherwise neighbouring pieces are joined again (with a space
// between) where the joined text names a file and the pieces as cut do not
// all name files, as for "holiday.mp4 copy.mp4" (the longest such run of
// pieces wins). Where nothing exists, the pieces are those of the cut.
Ref prefer_existing_files(PyObject* words, Ref pieces) {
    if (all_name_files(words)) return check(PySequence_List(words));
    if (all_name_files(pieces.get())) return pieces;
    for (Py_ssize_t at = 0; at + 1 < PyList_GET_SIZE(pieces.get()); ++at) {
        Ref joined = Ref::borrow(PyList_GET_ITEM(pieces.get(), at));
        Ref found;
        Py_ssize_t found_end = at;
        for (Py_ssize_t end = at + 1; end < PyList_GET_SIZE(pieces.get()); ++end) {
            joined = check(PyUnicode_FromFormat("%S %S", joined.get(), PyList_GET_ITEM(pieces.get(), end)));
            if (names_a_file(joined.get())) {
                found = joined.copy();
                found_end = end;
            }
        }
        if (!found) continue;
        check(PyList_SetSlice(pieces.get(), at, found_end + 1, nullptr));
        check(PyList_Insert(pieces.get(), at, found.get()));
        if (all_name_files(pieces.get())) break;
    }
    return pieces;
}

// The words after the launching script: after the word that names it, so
// that interpreter options in front of it (-u, -X importtime, -O) are not
// taken for the video; from the third word when it is not there.
Ref words_after_launcher() {
    Ref orig_argv = attr(lookup(names().sys.get()).get(), names().orig_argv.get());
    Ref launcher = item(lookup_argv().get(), 0);
    const Py_ssize_t count = length(orig_argv.get());
    for (Py_ssize_t at = 1; at < count; ++at) {
        Ref word = item(orig_argv.get(), at);
        if (check(PyObject_RichCompareBool(word.get(), launcher.get(), Py_EQ)) == 1)
            return check(PySequence_GetSlice(orig_argv.get(), at + 1, PY_SSIZE_T_MAX));
    }
    return check(PyObject_GetItem(orig_argv.get(), names().slice_from_2.get()));
}

}  // namespace

Ref video_paths_unbound() {
    Constants& k = names();
    if (length(lookup_argv().get()) < 2) return Ref();
    Ref words = words_after_launcher();
    Ref joined = check(PyUnicode_Join(k.space_text.get(), words.get()));
    Ref pieces = call(attr(lookup(k.re.get()).get(), k.split.get()).get(), {k.video_path_pattern.get(), joined.get()});
    Ref kept = check(PySequence_List(call(process().filter.get(), {Py_None, pieces.get()}).get()));
    Ref stripped = check(PyList_New(0));
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(kept.get()); ++at)
        append(stripped.get(), call_method(PyList_GET_ITEM(kept.get(), at), k.lstrip.get()).get());
    return prefer_existing_files(words.get(), std::move(stripped));
}

void read_dropped_file() {
    Constants& k = names();
    Ref argv = lookup_argv();
    if (length(argv.get()) < 2) {
        std::string launcher = "launch.py";
        if (length(argv.get()) == 1) {
            Ref first = item(argv.get(), 0);
            if (const char* text = PyUnicode_Check(first.get()) ? PyUnicode_AsUTF8(first.get()) : nullptr;
                text != nullptr && *text != '\0')
                launcher = text;
            PyErr_Clear();
        }
        raise_text(PyExc_IndexError,
                   "no video file was given: drop a video file onto " + launcher +
                       ", or run: python " + launcher + " VIDEO");
    }
    Ref dropped = item(argv.get(), 1);
    store(k.droppedFile.get(), dropped.get());

    Ref path = call(lookup(k.Path.get()).get(), {lookup(k.droppedFile.get()).get()});
    store(k.droppedName.get(), attr(path.get(), k.name.get()).get());

    store(k.originalfiles.get(), words_after_launcher().get());
}

void bind_frame_lists() {
    Constants& k = names();
    for (PyObject* name : {k.size_list.get(), k.time_list.get(), k.seconds_list.get(),
                           k.summed_list.get()}) {
        Ref list = check(PyList_New(0));
        store(name, list.get());
    }
    store(k.duration.get(), k.empty_text.get());
}

void rebuild_video_paths() {
    Constants& k = names();
    Process& p = process();
    Ref joined = check(PyUnicode_Join(k.space_text.get(), lookup(k.originalfiles.get()).get()));
    store(k.joined.get(), joined.get());

    // A path ends at .mkv, .mov or .mp4 (any letter case) followed by a space
    // or the end, so folder names and words that merely contain the letters
    // do not cut it.
    Ref split = attr(lookup(k.re.get()).get(), k.split.get());
    Ref pieces = call(split.get(), {k.video_path_pattern.get(), lookup(k.joined.get()).get()});
    store(k.listed.get(), pieces.get());

    Ref kept = call(p.filter.get(), {Py_None, lookup(k.listed.get()).get()});
    store(k.listed.get(), check(PySequence_List(kept.get())).get());

    Ref listed = lookup(k.listed.get());
    Ref stripped = check(PyList_New(0));
    Ref iterator = check(PyObject_GetIter(listed.get()));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Ref piece = Ref::steal(next);
        store(k.i.get(), piece.get());
        append(stripped.get(), call_method(piece.get(), k.lstrip.get()).get());
    }
    if (PyErr_Occurred()) fail();
    store(k.listed.get(), prefer_existing_files(lookup(k.originalfiles.get()).get(), std::move(stripped)).get());
}

Ref output_folder() {
    Constants& k = names();
    // A launcher named without a folder lives in the working folder; the
    // output folder goes beside it there, not at the root of the drive.
    Ref output_path = lookup(k.output_path.get());
    Ref base = truth(output_path.get()) ? std::move(output_path) : k.here_folder_text.copy();
    return check(PyNumber_Add(base.get(), lookup(k.output_folder_name.get()).get()));
}

void prepare_output_folder() {
    Constants& k = names();
    Ref os_path = attr(lookup(k.os.get()).get(), k.path.get());
    Ref argv = attr(lookup(k.sys.get()).get(), k.argv.get());
    Ref launcher = item(argv.get(), 0);
    store(k.head_tail.get(), call(attr(os_path.get(), k.split.get()).get(), {launcher.get()}).get());
    store(k.output_path.get(), item(lookup(k.head_tail.get()).get(), 0).get());
    store(k.arguments.get(), check(PyObject_GetItem(argv.get(), k.slice_from_1.get())).get());

    Ref folder = output_folder();
    store(k.isExist.get(), call(attr(os_path.get(), k.exists.get()).get(), {folder.get()}).get());
    if (!truth(lookup(k.isExist.get()).get()))
        call(attr(lookup(k.os.get()).get(), k.makedirs.get()).get(), {folder.get()});
}

}  // namespace velgrin
