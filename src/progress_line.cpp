// The status line of a probe run on a terminal.
#include "progress_line.hpp"

#include <algorithm>
#include <cstdio>

#include "interpreter.hpp"
#include "namespace.hpp"

namespace velgrin {

namespace {

// The terminal's width, or 0 when it cannot be told.
std::size_t terminal_columns(PyObject* stream) {
    try {
        Ref descriptor = call_method(stream, names().fileno.get());
        Ref os = check(PyImport_ImportModule("os"));
        Ref size = check(PyObject_CallMethod(os.get(), "get_terminal_size", "O", descriptor.get()));
        const long columns = PyLong_AsLong(attr(size.get(), names().columns.get()).get());
        if (columns == -1 && PyErr_Occurred()) fail();
        return columns > 0 ? static_cast<std::size_t>(columns) : 0;
    } catch (const PyErrorPending&) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        PyErr_Clear();
        return 0;
    }
}

std::string clock_text(double seconds) {
    if (!(seconds >= 0.0 && seconds < 1e9)) return "?";
    const auto whole = static_cast<long long>(seconds);
    char out[32];
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return out;
}

}  // namespace

ProgressLine::ProgressLine(const char* unit) : unit_(unit) {
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!err || err.get() == Py_None) return;
    PyObject* answer = PyObject_CallMethodNoArgs(err.get(), names().isatty.get());
    if (answer == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) fail();
        PyErr_Clear();  // a stream without isatty is no terminal
        return;
    }
    const int on_terminal = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (on_terminal != 1) {
        PyErr_Clear();
        return;
    }
    columns_ = terminal_columns(err.get());
    stream_ = std::move(err);
    last_ = std::chrono::steady_clock::now();
}

ProgressLine::~ProgressLine() {
    keeping_first_error([this] { erase(); });
}

void ProgressLine::erase_at_end() { erase(); }

void ProgressLine::update(std::size_t count, double reached) {
    if (!stream_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::string text = "\rprobing: ";
    text.append(clock_text(reached)).append(" reached, ").append(std::to_string(count));
    text.append(" ").append(unit_).append(count == 1 ? " read" : "s read");
    // A line as wide as the terminal would wrap at every update; one column
    // is left free for the cursor.
    if (columns_ > 1 && text.size() - 1 > columns_ - 1) text.resize(columns_);
    const std::size_t width = text.size() - 1;
    if (width < shown_) text.append(shown_ - width, ' ');
    shown_ = std::max(shown_, width);
    write(text);
}

void ProgressLine::erase() {
    if (shown_ == 0 || !stream_) return;
    std::string blank(shown_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    shown_ = 0;
    write(blank);
}

void ProgressLine::write(const std::string& text) {
    try {
        Ref piece = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        call_method(stream_.get(), names().write.get(), {piece.get()});
        call_method(stream_.get(), names().flush.get());
    } catch (const PyErrorPending&) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        PyErr_Clear();
        stream_ = Ref();
        shown_ = 0;
    }
}

}  // namespace velgrin
