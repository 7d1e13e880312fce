// The run's inputs: the imports, the dropped file, the frame lists, the
// rebuilt video path and the output folder.
#include "inputs.hpp"

#include <initializer_list>
#include <memory>
#include <string>

#include "console.hpp"
#include "dialog.hpp"
#include "handles.hpp"
#include "namespace.hpp"
#include "phases.hpp"
#include "settings.hpp"
#include "words.hpp"

namespace velgrin {

namespace {

// The imports, in their order: the standard modules, or numpy and pyplot.
void import_modules(bool plotting) {
    InternedNames& k = names();
    PyObject* ns = handles().namespace_.get();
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

// The words after the launching script: the launcher's own arguments, as
// the program holds them when it imports the module (a launcher may have
// taken its own options off them; interpreter options are never in them).
Ref words_after_launcher() { return check(PyObject_GetItem(lookup_argv().get(), names().slice_from_1.get())); }

// The checks of the early start, kept for the rebuild of the same words in
// the same working folder (relative paths name other files elsewhere).
struct EarlyChecks {
    Ref words;
    Ref folder;
    std::unique_ptr<FileChecks> checks;
};

Ref working_folder() { return check(PyObject_CallMethod(lookup(names().os.get()).get(), "getcwd", nullptr)); }

bool both_and_equal(PyObject* a, PyObject* b) { return a && b && check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

EarlyChecks& early_checks() {
    static EarlyChecks* kept = new EarlyChecks();  // never freed: it may hold references at exit
    return *kept;
}

}  // namespace

Ref video_paths_unbound() {
    InternedNames& k = names();
    EarlyChecks& early = early_checks();
    early = EarlyChecks();
    if (length(lookup_argv().get()) < 2) return Ref();
    Ref words = words_after_launcher();
    Ref joined = check(PyUnicode_Join(k.space_text.get(), words.get()));
    Ref pieces = cut_at_video_names(joined.get());
    Ref kept = check(PySequence_List(call(handles().filter.get(), {Py_None, pieces.get()}).get()));
    Ref stripped = check(PyList_New(0));
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(kept.get()); ++at)
        append(stripped.get(), call_method(PyList_GET_ITEM(kept.get(), at), k.lstrip.get()).get());
    Ref folder = working_folder();
    auto checks = std::make_unique<FileChecks>();
    Ref paths = prefer_existing_files(words.get(), std::move(stripped), *checks);
    early.words = std::move(words);
    early.folder = std::move(folder);
    early.checks = std::move(checks);
    return paths;
}

namespace {

// The usage's parts before and after the settings, which their table lists.
constexpr const char* usage_head =
    "Charts the bitrate of a video (KiB per second, read by the FFmpeg probe tool\n"
    "ffprobe), prints its statistics and shows the chart in a window. A path with\n"
    "spaces may come split into words. With no video, a file dialog asks for one.\n"
    "\n"
    "Launchers:\n"
    "  launch.py        the frame probe: every frame decoded (exact, slower)\n"
    "  launch_quick.py  the packet probe: the container's packets (quick)\n"
    "  launch_bulk.py   every video given, with the packet probe, in one chart,\n"
    "                   saved with a summary\n"
    "\n"
    "Options (the one word given):\n"
    "  -h, --help       this text\n"
    "  --version        velgrin's version\n"
    "\n";
constexpr const char* usage_tail =
    "\n"
    "Output: the statistics on standard output, the chart in a window, and the\n"
    "folder bulk_convert_out beside the launcher, where VELGRIN_SAVE=1 saves\n"
    "NAME.bitrate.png and NAME.bitrate.csv (and a batch's summary.csv).";

// The launcher as the program was started with it, for the messages.
std::string launcher_name(PyObject* argv) {
    std::string launcher = "launch.py";
    if (length(argv) >= 1) {
        Ref first = item(argv, 0);
        if (const char* text = PyUnicode_Check(first.get()) ? PyUnicode_AsUTF8(first.get()) : nullptr;
            text != nullptr && *text != '\0')
            launcher = text;
        PyErr_Clear();
    }
    return launcher;
}

// Whether the one word given is one of `options` (and no file of that name
// exists, which is then the video).
bool asks_for(PyObject* argv, std::initializer_list<const char*> options) {
    if (length(argv) != 2) return false;
    Ref word = item(argv, 1);
    if (!PyUnicode_Check(word.get())) return false;
    bool named = false;
    for (const char* option : options) named = named || PyUnicode_CompareWithASCIIString(word.get(), option) == 0;
    if (!named) return false;
    Ref os_path = attr(lookup(names().os.get()).get(), names().path.get());
    return !truth(call(attr(os_path.get(), names().exists.get()).get(), {word.get()}).get());
}

// Prints `text` and ends the run as a finished command does.
[[noreturn]] void answer(const std::string& text) {
    Ref shown = check(PyUnicode_FromString(text.c_str()));
    print_one(shown.get());
    Ref status = new_int(0);
    PyErr_SetObject(PyExc_SystemExit, status.get());
    fail();
}

}  // namespace

void answer_help_or_ask_for_videos() {
    Ref argv = lookup_argv();
    if (asks_for(argv.get(), {"-h", "--help"}))
        answer("usage: python " + launcher_name(argv.get()) + " VIDEO [VIDEO ...]\n\n" + usage_head +
               settings_usage() + usage_tail);
    if (asks_for(argv.get(), {"--version"})) answer("velgrin " VELGRIN_PACKAGE_VERSION);
    if (length(argv.get()) != 1) return;
    // Nothing given, as when the launcher is opened itself: the videos are
    // asked for, then taken as if they had been dropped on it. Without a
    // dialog, or when it is cancelled, the run stops where it always has.
    Ref chosen = choose_videos(settings().batch);
    if (!chosen || PyList_GET_SIZE(chosen.get()) == 0) return;
    check(PyObject_SetItem(argv.get(), names().slice_from_1.get(), chosen.get()));
}

void read_dropped_file() {
    InternedNames& k = names();
    Ref argv = lookup_argv();
    if (length(argv.get()) < 2) {
        const std::string launcher = launcher_name(argv.get());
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
    InternedNames& k = names();
    for (PyObject* name : {k.size_list.get(), k.time_list.get(), k.seconds_list.get(),
                           k.summed_list.get()}) {
        Ref list = check(PyList_New(0));
        store(name, list.get());
    }
    store(k.duration.get(), k.empty_text.get());
}

void rebuild_video_paths() {
    InternedNames& k = names();
    InterpreterHandles& h = handles();
    Ref joined = check(PyUnicode_Join(k.space_text.get(), lookup(k.originalfiles.get()).get()));
    store(k.joined.get(), joined.get());

    // A path ends at .mkv, .mov or .mp4 (any letter case) followed by a space
    // or the end, so folder names and words that merely contain the letters
    // do not cut it.
    Ref pieces = cut_at_video_names(lookup(k.joined.get()).get());
    store(k.listed.get(), pieces.get());

    Ref kept = call(h.filter.get(), {Py_None, lookup(k.listed.get()).get()});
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
    // The file system is asked about each text once: the early start's
    // answers serve the same words again, in the same working folder.
    EarlyChecks early = std::move(early_checks());
    early_checks() = EarlyChecks();
    Ref words = lookup(k.originalfiles.get());
    if (!early.checks || !both_and_equal(early.words.get(), words.get()) ||
        !both_and_equal(early.folder.get(), working_folder().get()))
        early.checks = std::make_unique<FileChecks>();
    store(k.listed.get(), prefer_existing_files(words.get(), std::move(stripped), *early.checks).get());
}

Ref output_folder() {
    InternedNames& k = names();
    // A launcher named without a folder lives in the working folder; the
    // output folder goes beside it there, not at the root of the drive.
    Ref output_path = lookup(k.output_path.get());
    Ref base = truth(output_path.get()) ? std::move(output_path) : k.here_folder_text.copy();
    return check(PyNumber_Add(base.get(), lookup(k.output_folder_name.get()).get()));
}

void prepare_output_folder() {
    InternedNames& k = names();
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
