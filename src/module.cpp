// The module: its definition, the create and exec slots, and the run
// sequence, the one place that lists the stages in order (a batch runs the
// file's stages, run_file_stages, for each of its files).
#include <cstdio>
#include <new>

#include "drawers.hpp"
#include "handles.hpp"
#include "namespace.hpp"
#include "notes.hpp"
#include "phases.hpp"
#include "platform.hpp"
#include "probe.hpp"
#include "probe_source.hpp"
#include "run_state.hpp"
#include "settings.hpp"
#include "stream_facts.hpp"
#include "traceback.hpp"
#include "version_check.hpp"

namespace velgrin {

namespace {

void check_interpreter_version() {
#ifdef VELGRIN_VERSION_TEXT
    const char* build = VELGRIN_VERSION_TEXT;
#else
    char build[16];
    std::snprintf(build, sizeof build, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
#endif
    const char* running = Py_GetVersion();
    if (version_agrees(build, running)) return;
    const std::string short_running = short_version(running);
    check(PyErr_WarnFormat(nullptr, 1,
                           "compiletime version %s of module '%.100s' does not match runtime "
                           "version %s",
                           build, "velgrin", short_running.c_str()));
}

// The frame lists hold one float per frame and nothing else while the run
// fills and reads them, so they cannot be part of a reference cycle. Left to
// the cycle collector, the first collection that the chart's allocations set
// off would walk every one of those floats; the lists stay out of it until
// the run ends, whichever way it ends.
class FrameListsUntracked {
public:
    FrameListsUntracked() {
        for (PyObject* name : {names().time_list.get(), names().size_list.get()}) {
            Ref list = lookup(name);
            if (PyObject_GC_IsTracked(list.get())) {
                PyObject_GC_UnTrack(list.get());
                lists_[count_++] = std::move(list);
            }
        }
    }
    FrameListsUntracked(const FrameListsUntracked&) = delete;
    FrameListsUntracked& operator=(const FrameListsUntracked&) = delete;
    ~FrameListsUntracked() {
        for (std::size_t i = 0; i < count_; ++i)
            if (!PyObject_GC_IsTracked(lists_[i].get())) PyObject_GC_Track(lists_[i].get());
    }

private:
    Ref lists_[2];
    std::size_t count_ = 0;
};

// What numpy and Matplotlib made as they loaded lives until the exit: moved
// out of the cycle collector's generations, no collection of the run or of
// the exit walks it again (a fifth of a second of processor time a run).
// Everything made after the imports is collected as always; what the
// launcher held before the import is frozen with the rest, so a plain run
// (the frame probe) leaves the collector as it found it, and only the quick
// probes, which a launcher or the user asks for, take the saving.
void freeze_imported_objects() {
    if (!settings().reads_packets()) return;
    Ref gc = check(PyImport_ImportModule("gc"));
    check(PyObject_CallMethod(gc.get(), "freeze", nullptr));
}

}  // namespace

void run_file_stages(std::unique_ptr<ProbeSource> early, PyObject* video) {
    run_probe(std::move(early), video);
    tell_stream_facts();
    frame_statistics();
    create_sum_seconds();
    sum_per_second();
    sum_types_per_second();
    sum_streams_per_second();
    summarise();
    compare_with_declared();
    make_view_data();
    find_peak(video);
    tell_about_the_film();
}

namespace {

void run_sequence() {
    read_settings();
    import_standard_modules();
    answer_help_or_ask_for_videos();
    // The tool starts now and its output is read while numpy and
    // Matplotlib load; the probe phase takes it over. A run that fails
    // before then ends it on the way out.
    std::vector<std::unique_ptr<ProbeSource>> early = start_probes_early();
    // A saving batch's drawers start now too, their interpreters and
    // imports beside these.
    std::unique_ptr<Drawers> drawers = settings().batch ? Drawers::start_early() : nullptr;
    import_plotting_modules();
    freeze_imported_objects();
    bind_output_folder_name();
    read_dropped_file();
    bind_frame_lists();
    const FrameListsUntracked untracked;
    rebuild_video_paths();
    // A read begun on a word the rebuild then discarded ends now, not with
    // the run (a batch does so once it knows its files).
    if (!settings().batch)
        end_unused_early_starts(early, check(PySequence_List(lookup(names().listed.get()).get())).get());
    prepare_output_folder();
    if (settings().batch) {
        run_batch(std::move(early), std::move(drawers));
        return;
    }
    run_file_stages(early.empty() ? nullptr : std::move(early[0]), nullptr);
    draw_chart();
}

// The module's handles and the interned names, which every stage reads.
// velgrin itself is named in sys.modules already while it runs; a drawer
// (`as_drawer`) is no velgrin, and is not.
void prepare_module(PyObject* module, bool as_drawer) {
    RunState& state = run_state();
    InterpreterHandles& h = state.handles;
    InternedNames& k = state.names;
    check_interpreter_version();
    if (!state.names_ready) {
        k.empty_tuple = check(PyTuple_New(0));
        k.empty_bytes = check(PyBytes_FromStringAndSize("", 0));
        k.empty_text = check(PyUnicode_FromStringAndSize("", 0));
    }
    h.module = Ref::borrow(module);
    h.namespace_ = Ref::borrow(PyModule_GetDict(module));

    h.builtins = check(PyImport_ImportModule("builtins"));
    h.builtin_dict = Ref::borrow(PyModule_GetDict(h.builtins.get()));
    check(PyObject_SetAttrString(module, "__builtins__", h.builtins.get()));

    if (!state.names_ready) make_names();

    PyObject* loaded = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(loaded, k.module_name_text.get());
    if (existing == nullptr && !as_drawer) {
        if (PyErr_Occurred()) fail();
        check(PyDict_SetItem(loaded, k.module_name_text.get(), module));
    }

    if (!state.names_ready) {
        find_builtins();
        make_derived_names();
        state.names_ready = true;
    }
}

void initialise(PyObject* module) {
    prepare_module(module, false);
    run_sequence();

    Ref test_dict = check(PyDict_New());
    store(names().__test__.get(), test_dict.get());
}

// Turns any C++ exception into a pending interpreter error. Returns the place
// the failure was raised, when known.
PyErrorPending pending_from_current_exception() {
    try {
        throw;
    } catch (const PyErrorPending& e) {
        return e;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in velgrin");
    }
    return {__FILE__, static_cast<unsigned>(__LINE__)};
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    RunState& state = run_state();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.main_interpreter_id == -1) {
        state.main_interpreter_id = id;
        if (id == -1) return nullptr;
    } else if (state.main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.handles.module) return Ref::borrow(state.handles.module.get()).release();

    try {
        Ref name = check(PyObject_GetAttrString(spec, "name"));
        Ref module = check(PyModule_NewObject(name.get()));
        PyObject* ns = PyModule_GetDict(module.get());
        static constexpr struct {
            const char* from;
            const char* to;
            bool skip_none;
        } copies[] = {{"loader", "__loader__", false},
                      {"origin", "__file__", false},
                      {"parent", "__package__", false},
                      {"submodule_search_locations", "__path__", true}};
        for (const auto& c : copies) {
            PyObject* value = PyObject_GetAttrString(spec, c.from);
            if (value == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
                PyErr_Clear();
                continue;
            }
            Ref held = Ref::steal(value);
            if (c.skip_none && value == Py_None) continue;
            check(PyDict_SetItemString(ns, c.to, value));
        }
        return module.release();
    } catch (...) {
        pending_from_current_exception();
        return nullptr;
    }
}

int exec_module(PyObject* module) {
    InterpreterHandles& h = handles();
    if (h.module) {
        if (h.module.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'velgrin' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    try {
        initialise(module);
        return 0;
    } catch (...) {
        const PyErrorPending where = pending_from_current_exception();
        if (h.module) {
            if (h.namespace_) add_traceback("init velgrin", where.file, where.line);
            h.module = Ref();
            platform::arm_console_pause();
        } else if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init velgrin");
        }
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The file answers to two names, velgrin and velgrin_drawer; neither keeps
// state in its module object (a run's state is the process's own).
constexpr PyModuleDef definition_of(const char* name, PyModuleDef_Slot* slots) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = nullptr,
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

PyModuleDef module_def = definition_of("velgrin", module_slots);

// The same file loaded as velgrin_drawer: a drawer of a batch's charts
// (drawers.cpp), which draws what its batch sends it until the batch ends.
int exec_drawer(PyObject* module) {
    if (handles().module) {
        PyErr_SetString(PyExc_RuntimeError, "a drawer runs in a process of its own, where no velgrin runs");
        return -1;
    }
    try {
        prepare_module(module, true);
        serve_as_drawer();
        return 0;
    } catch (...) {
        pending_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot drawer_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_drawer)},
    {0, nullptr},
};

PyModuleDef drawer_def = definition_of("velgrin_drawer", drawer_slots);

}  // namespace

}  // namespace velgrin

PyMODINIT_FUNC PyInit_velgrin(void) {
    return PyModuleDef_Init(&velgrin::module_def);
}

PyMODINIT_FUNC PyInit_velgrin_drawer(void) {
    return PyModuleDef_Init(&velgrin::drawer_def);
}
