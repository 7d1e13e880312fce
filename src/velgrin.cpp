// Module definition, initialisation, the run sequence and the namespace
// facilities shared by every phase.
#include "velgrin.hpp"

#include <frameobject.h>

#include <cstdio>
#include <new>

#include "phases.hpp"
#include "platform.hpp"
#include "version_check.hpp"

namespace velgrin {

// Runs a whole Python script's work as the import of an extension module: the create slot makes
// the module object and the exec slot fills its dictionary and runs the phases in order. State
// lives in one per-process record, so the module serves a single interpreter and is initialised
// once. Names are written with store and read with lookup, which falls back to the builtins as
// Python globals do. A failing Python call leaves its error pending and throws a C++ exception
// carrying the place, and the slots turn that back into a null or -1 result for the interpreter.
Process& process() {
    // Deliberately never destroyed: its references outlive the interpreter.
    static Process* record = new Process();
    return *record;
}

Ref lookup(PyObject* name, Here here) {
    Process& p = process();
    PyObject* found = PyDict_GetItemWithError(p.namespace_.get(), name);
    if (found == nullptr) {
        // A null result means either an absent key or a failed lookup; only the pending error
        // tells them apart, and a failed lookup must not fall through to the builtins.
        if (PyErr_Occurred()) fail(here);
        found = PyDict_GetItemWithError(p.builtin_dict.get(), name);
        if (found == nullptr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            fail(here);
        }
    }
    // The dictionary lends its reference, so the result takes its own and survives the name being
    // rebound later.
    return Ref::borrow(found);
}

// The dictionary takes its own reference to the value, so callers may pass the pointer of a
// temporary Ref and let it go afterwards. An earlier binding of the name is replaced.
void store(PyObject* name, PyObject* value, Here here) {
    check(PyDict_SetItem(process().namespace_.get(), name, value), here);
}

// Fetches print from the builtins module on first use and keeps it, so a print bound in the
// module's namespace, or a later change to the builtin, has no effect here.
void print_one(PyObject* obj, Here here) {
    Process& p = process();
    if (!p.print) p.print = attr(p.builtins.get(), names().print.get(), here);
    call(p.print.get(), {obj}, here);
}

void raise_text(PyObject* type, const std::string& message, Here here) {
    PyErr_SetString(type, message.c_str());
    fail(here);
}

void add_traceback(const char* function, const char* file, unsigned line) {
    PyObject *type, *value, *tb;
    // The pending error is set aside because building the code and frame objects can raise errors
    // of its own. It has to be back in place before PyTraceBack_Here, which attaches the entry to
    // the pending exception.
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file, function, static_cast<int>(line));
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        PyObject* globals = process().namespace_.get();
        Ref scratch;
        // A frame needs a globals dictionary, so an empty one stands in when the namespace is not
        // yet set.
        if (globals == nullptr) {
            scratch = Ref::steal(PyDict_New());
            globals = scratch.get();
        }
        if (globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    if (frame == nullptr) {
        // Could not build the entry; keep the original error rather than this one.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        Py_XDECREF(code);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    Py_DECREF(code);
}

namespace {

Ref interned(const char* text) {
    Ref s = check(PyUnicode_InternFromString(text));
    // A str caches its hash, so computing it now spares later dictionary lookups the work; -1 is
    // the error result.
    if (PyObject_Hash(s.get()) == -1) fail();
    return s;
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t pos = 0;
    // PyTuple_SET_ITEM steals a reference, so each item gets a new one that is released into the
    // tuple.
    for (PyObject* obj : items) PyTuple_SET_ITEM(t.get(), pos++, Ref::borrow(obj).release());
    return t;
}

void make_constants() {
    Constants& k = process().k;
// The identifier doubles as the text: the entry print gives k.print = interned("print"). The macro
// below is for texts that differ from their field's name.
#define VELGRIN_MAKE_NAME(n) k.n = interned(#n);
#define VELGRIN_MAKE_TEXT(n, t) k.n = interned(t);
    VELGRIN_NAMES(VELGRIN_MAKE_NAME)
    VELGRIN_TEXTS(VELGRIN_MAKE_TEXT)
#undef VELGRIN_MAKE_NAME
#undef VELGRIN_MAKE_TEXT
    k.int0 = new_int(0);
    k.int1 = new_int(1);
    k.int2 = new_int(2);
}

// Built from the integers and names of make_constants, so it must run after it. A null slice bound
// means None, which makes slice_from_2 the equivalent of [2:].
void make_derived_constants() {
    Constants& k = process().k;
    k.slice_from_2 = check(PySlice_New(k.int2.get(), nullptr, nullptr));
    k.slice_from_1 = check(PySlice_New(k.int1.get(), nullptr, nullptr));
    k.tuple_of_0 = tuple_of({k.int0.get()});
    k.kw_popen = tuple_of({k.stdout.get(), k.stderr.get(), k.encoding.get()});
    k.kw_set = tuple_of({k.xlabel.get(), k.ylabel.get(), k.label.get()});
    k.kw_style = tuple_of({k.style.get()});
    k.kw_title = tuple_of({k.parse_math.get()});
    k.kw_axhline = tuple_of({k.y.get(), k.color.get(), k.linestyle.get(), k.label.get()});
}

// Unlike lookup, this skips the module's namespace, so a global of the same name cannot shadow the
// builtin.
Ref builtin(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(process().builtin_dict.get(), name);
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        fail();
    }
    return Ref::borrow(found);
}

void check_interpreter_version() {
#ifdef VELGRIN_VERSION_TEXT
    const char* build = VELGRIN_VERSION_TEXT;
#else
    char build[16];
    std::snprintf(build, sizeof build, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
#endif
    const char* running = Py_GetVersion();
    // For example, build 3.12 against running 3.13.1 differs at the fourth character, and the
    // warning then names 3.13 as the running version.
    if (version_agrees(build, running)) return;
    const std::string short_running = short_version(running);
    // A null category means RuntimeWarning. Under a filter that turns warnings into errors this
    // call fails, and the import fails with it.
    check(PyErr_WarnFormat(nullptr, 1,
                           "compiletime version %s of module '%.100s' does not match runtime "
                           "version %s",
                           build, "velgrin", short_running.c_str()));
}

namespace {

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
            // Untracking a list makes a second test of it false, so a list reached by both names
            // would be recorded once and the two slots suffice.
            if (PyObject_GC_IsTracked(list.get())) {
                PyObject_GC_UnTrack(list.get());
                // The held reference keeps the list alive for the destructor even if the phases
                // rebind its name.
                lists_[count_++] = std::move(list);
            }
        }
    }
    FrameListsUntracked(const FrameListsUntracked&) = delete;
    FrameListsUntracked& operator=(const FrameListsUntracked&) = delete;
    ~FrameListsUntracked() {
        // The test is needed because tracking an object that is already tracked is an error in the
        // collector.
        for (std::size_t i = 0; i < count_; ++i)
            if (!PyObject_GC_IsTracked(lists_[i].get())) PyObject_GC_Track(lists_[i].get());
    }

private:
    Ref lists_[2];
    std::size_t count_ = 0;
};

}  // namespace

void run_sequence() {
    import_modules();
    bind_output_folder_name();
    read_dropped_file();
    bind_frame_lists();
    // Must come after bind_frame_lists, which creates the lists it looks up. As a local it lasts
    // until draw_chart returns or a phase throws.
    const FrameListsUntracked untracked;
    rebuild_video_paths();
    prepare_output_folder();
    run_probe();
    frame_statistics();
    create_sum_seconds();
    sum_per_second();
    summarise();
    draw_chart();
}

void initialise(PyObject* module) {
    Process& p = process();
    check_interpreter_version();
    // A retry after a failed run finds these constants ready and reuses them.
    if (!p.constants_ready) {
        p.k.empty_tuple = check(PyTuple_New(0));
        p.k.empty_bytes = check(PyBytes_FromStringAndSize("", 0));
        p.k.empty_text = check(PyUnicode_FromStringAndSize("", 0));
    }
    // From here on exec_module's handler sees a module set, and so adds a traceback entry and
    // clears it on failure. A failure in the version check comes before this point and gets
    // neither.
    p.module = Ref::borrow(module);
    p.namespace_ = Ref::borrow(PyModule_GetDict(module));

    p.builtins = check(PyImport_ImportModule("builtins"));
    p.builtin_dict = Ref::borrow(PyModule_GetDict(p.builtins.get()));
    check(PyObject_SetAttrString(module, "__builtins__", p.builtins.get()));

    // Has to precede the sys.modules lookup below, whose key is one of these constants.
    if (!p.constants_ready) make_constants();

    PyObject* loaded = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(loaded, names().module_name_text.get());
    if (existing == nullptr) {
        if (PyErr_Occurred()) fail();
        // An entry already registered under this name is left as it is.
        check(PyDict_SetItem(loaded, names().module_name_text.get(), module));
    }

    if (!p.constants_ready) {
        p.filter = builtin(names().filter.get());
        p.sum = builtin(names().sum.get());
        p.range = builtin(names().range.get());
        p.round = builtin(names().round.get());
        make_derived_constants();
        // Set last, so that an attempt failing earlier leaves it false and the next one builds
        // everything again.
        p.constants_ready = true;
    }

    // The run is part of the import, so an error in any phase makes the import itself fail.
    run_sequence();

    Ref test_dict = check(PyDict_New());
    store(names().__test__.get(), test_dict.get());
}

// Turns any C++ exception into a pending interpreter error. Returns the place
// the failure was raised, when known.
PyErrorPending pending_from_current_exception() {
    try {
        // Rethrowing needs an exception in flight: call this only from inside a catch block, since
        // otherwise the program terminates.
        throw;
    } catch (const PyErrorPending& e) {
        // The interpreter's error is already set in this case, so only the place is passed on.
        return e;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in velgrin");
    }
    // The other exceptions carry no source place, so this line stands for it.
    return {__FILE__, static_cast<unsigned>(__LINE__)};
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    Process& p = process();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (p.main_interpreter_id == -1) {
        p.main_interpreter_id = id;
        // The API has set an error when it returns -1, and the stored id is still -1, so a later
        // call can record a real one.
        if (id == -1) return nullptr;
    } else if (p.main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the same object back, and exec_module then returns at once without
    // running the phases again.
    if (p.module) return Ref::borrow(p.module.get()).release();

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
            // A module that has __path__ counts as a package, so a None here must leave it unset;
            // the other attributes are copied even when None.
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
    Process& p = process();
    if (p.module) {
        if (p.module.get() == module) return 0;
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
        if (p.module) {
            if (p.namespace_) add_traceback("init velgrin", where.file, where.line);
            // Clearing the module lets a later import create a new one and run again instead of
            // being refused as a re-initialisation.
            p.module = Ref();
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

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velgrin",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

void import_modules() {
    Constants& k = names();
    PyObject* ns = process().namespace_.get();
    auto import = [&](PyObject* module, PyObject* fromlist) {
        // Level 0 makes the import absolute.
        return check(PyImport_ImportModuleLevelObject(module, ns, nullptr, fromlist, 0));
    };
    auto import_from = [&](PyObject* module, PyObject* member) {
        // Naming the member in the fromlist makes the import system load it when it is a
        // submodule, as pyplot is, before the attribute is read.
        Ref fromlist = check(PyList_New(1));
        PyList_SET_ITEM(fromlist.get(), 0, Ref::borrow(member).release());
        Ref package = import(module, fromlist.get());
        PyObject* value = PyObject_GetAttr(package.get(), member);
        if (value == nullptr) {
            // Only a missing attribute becomes ImportError, as in Python's own from-import; other
            // errors pass through unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", member);
            }
            fail();
        }
        return Ref::steal(value);
    };
    store(k.subprocess.get(), import(k.subprocess.get(), nullptr).get());
    store(k.sys.get(), import(k.sys.get(), nullptr).get());
    store(k.Path.get(), import_from(k.pathlib.get(), k.Path.get()).get());
    store(k.os.get(), import(k.os.get(), nullptr).get());
    store(k.re.get(), import(k.re.get(), nullptr).get());
    store(k.np.get(), import(k.numpy.get(), nullptr).get());
    store(k.plt.get(), import_from(k.matplotlib.get(), k.pyplot.get()).get());
}

void bind_frame_lists() {
    Constants& k = names();
    for (PyObject* name : {k.size_list.get(), k.time_list.get(), k.seconds_list.get(),
                           k.summed_list.get()}) {
        // Each name gets a list of its own, so appending to one does not show in another.
        Ref list = check(PyList_New(0));
        store(name, list.get());
    }
    store(k.duration.get(), k.empty_text.get());
}

}  // namespace velgrin

PyMODINIT_FUNC PyInit_velgrin(void) {
    // Returns the definition, not a module: the interpreter then calls the create and exec slots
    // itself.
    return PyModuleDef_Init(&velgrin::module_def);
}
