// The drawer's side of a saving batch: a fresh interpreter that loaded
// this module file as velgrin_drawer, whose exec slot draws and saves each
// chart the batch sends and answers it, until the batch closes the pipe.
#include "drawers.hpp"

#include "batch_figure.hpp"
#include "chart.hpp"
#include "drawers_pipe.hpp"
#include "handles.hpp"
#include "interpreter.hpp"
#include "phases.hpp"
#include "saved_names.hpp"
#include "saving.hpp"
#include "view.hpp"

namespace velgrin {

void serve_as_drawer() {
    Ref sys = check(PyImport_ImportModule("sys"));
    // The pipes from and to the batch: the streams' binary buffers, which
    // no print reaches (sys.stdout is a file's own while it is drawn).
    Ref in = check(PyObject_GetAttrString(check(PyObject_GetAttrString(sys.get(), "stdin")).get(), "buffer"));
    Ref out = check(PyObject_GetAttrString(check(PyObject_GetAttrString(sys.get(), "stdout")).get(), "buffer"));
    Ref setup = read_message(in.get());
    if (!setup) return;
    if (PyObject* path = PyDict_GetItemString(setup.get(), "path"))
        check(PyObject_SetAttrString(sys.get(), "path", path));
    read_settings();
    import_standard_modules();
    import_plotting_modules();
    // The screen, once the batch's own imports have told it.
    Ref screen = read_message(in.get());
    if (!screen) return;
    if (screen.get() != Py_None)
        assume_screen_size(as_double(PyTuple_GET_ITEM(screen.get(), 0)), as_double(PyTuple_GET_ITEM(screen.get(), 1)));
    // What the imports made lives as long as the drawer (see module.cpp).
    // The collector runs between files, every 64, rather than as the
    // charts' allocations set it off, a tenth of a chart's time
    // (measured: some 58 ms a chart against 47 on a loaded core): the cycles a
    // chart leaves (its artists, let go as the kept figure is renewed) wait
    // a few dozen files.
    Ref gc = check(PyImport_ImportModule("gc"));
    check(PyObject_CallMethod(gc.get(), "freeze", nullptr));
    check(PyObject_CallMethod(gc.get(), "disable", nullptr));
    constexpr int files_between_collections = 64;
    int drawn = 0;

    Ref io = check(PyImport_ImportModule("io"));
    Ref warnings = check(PyImport_ImportModule("warnings"));
    Ref record_name = check(Py_BuildValue("(s)", "record"));
    Ref real_out = Ref::borrow(PySys_GetObject("stdout")), real_err = Ref::borrow(PySys_GetObject("stderr"));
    PyObject* space = handles().namespace_.get();
    for (;;) {
        Ref message = read_message(in.get());
        if (!message) return;
        check(PyDict_Update(space, PyTuple_GET_ITEM(message.get(), 0)));
        PyObject* gone = PyTuple_GET_ITEM(message.get(), 1);
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(gone); ++at)
            if (PyDict_DelItem(space, PyList_GET_ITEM(gone, at)) < 0) clear_only_an_exception();
        PyObject* video = PyTuple_GET_ITEM(message.get(), 2);
        PyObject* saved_name = PyTuple_GET_ITEM(message.get(), 3);

        Ref told_out = check(PyObject_CallMethod(io.get(), "StringIO", nullptr));
        Ref told_err = check(PyObject_CallMethod(io.get(), "StringIO", nullptr));
        check(PySys_SetObject("stdout", told_out.get()));
        check(PySys_SetObject("stderr", told_err.get()));
        use_saved_name(saved_name == Py_None ? nullptr : saved_name);
        // Every warning recorded, for the batch's filters to show or not.
        Ref catcher = call_kw(attr(warnings.get(), check(PyUnicode_InternFromString("catch_warnings")).get()).get(),
                          {Py_True}, record_name.get());
        Ref records = check(PyObject_CallMethod(catcher.get(), "__enter__", nullptr));
        check(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "always"));
        Ref error;
        try {
            draw_single_chart(video, false);
            keep_batch_figure();
        } catch (const PyErrorPending&) {
            error = Ref::steal(ErrorScope().take());
            keeping_first_error([] { close_failed_file_figure(); });
            if (PyErr_Occurred()) error = Ref::steal(ErrorScope().take());
        }
        check(PyObject_CallMethod(catcher.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        use_saved_name(nullptr);
        Ref warned = check(PyList_New(0));
        for (Py_ssize_t at = 0; at < PyList_GET_SIZE(records.get()); ++at) {
            PyObject* record = PyList_GET_ITEM(records.get(), at);
            Ref category = check(PyObject_GetAttrString(record, "category"));
            PyObject* pickled = PyObject_CallMethod(pickle_module().get(), "dumps", "Oi", category.get(), 5);
            if (pickled == nullptr) {
                clear_only_an_exception();  // shown as a UserWarning
                pickled = Py_NewRef(Py_None);
            }
            Ref held_pickled = Ref::steal(pickled);
            Ref text = check(PyObject_Str(check(PyObject_GetAttrString(record, "message")).get()));
            append(warned.get(), check(PyTuple_Pack(2, held_pickled.get(), text.get())).get());
        }
        check(PySys_SetObject("stdout", real_out.get()));
        check(PySys_SetObject("stderr", real_err.get()));
        Ref answer = check(Py_BuildValue("(NNNNO)",
                                         check(PyObject_CallMethod(told_out.get(), "getvalue", nullptr)).release(),
                                         check(PyObject_CallMethod(told_err.get(), "getvalue", nullptr)).release(),
                                         take_batch_saved().release(), failure_to_send(error.get()).release(),
                                         warned.get()));
        write_message(out.get(), answer.get());
        if (++drawn % files_between_collections == 0) check(PyObject_CallMethod(gc.get(), "collect", nullptr));
    }
}

}  // namespace velgrin
