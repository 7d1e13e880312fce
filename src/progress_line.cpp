// The status line of a probe run on a terminal.
#include "progress_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "interpreter.hpp"
#include "namespace.hpp"
#include "words.hpp"

namespace velgrin {

namespace {

constexpr std::chrono::milliseconds update_pause{100};
// How long a frame probe runs before the packet probe is named.
constexpr std::chrono::seconds hint_after{10};
// The rate of the last this many seconds makes the estimate, so that the
// records read while numpy and Matplotlib loaded do not make it look quick;
// none is given before the shortest span.
constexpr std::chrono::seconds rate_window{10}, rate_shortest{2};

// Whether the packet probe has been named in this process.
bool hint_given = false;

// Runs `step`; an ordinary failure (an Exception) is cleared and reported
// as false, anything else (a Ctrl-C, SystemExit) goes on.
template <class Step>
bool quietly(Step&& step) {
    try {
        step();
        return true;
    } catch (const PyErrorPending& failure) {
        clear_only_an_exception(failure);
        return false;
    }
}

// The terminal's width, or 0 when it cannot be told.
std::size_t terminal_columns(PyObject* stream) {
    std::size_t found = 0;
    quietly([&] {
        Ref descriptor = call_method(stream, names().fileno.get());
        Ref os = check(PyImport_ImportModule("os"));
        Ref size = check(PyObject_CallMethod(os.get(), "get_terminal_size", "O", descriptor.get()));
        const long columns = PyLong_AsLong(attr(size.get(), names().columns.get()).get());
        if (columns == -1 && PyErr_Occurred()) fail();
        found = columns > 0 ? static_cast<std::size_t>(columns) : 0;
    });
    return found;
}

std::string hours_minutes_seconds(double seconds) {
    if (!(seconds >= 0.0 && seconds < 1e9)) return "?";
    const auto whole = static_cast<long long>(seconds);
    char out[32];
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return out;
}

// The value of `key=` in the tool's key=value lines, when it is a number.
std::optional<double> header_value(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
        const std::string number(line.substr(key.size() + 1));
        char* stop = nullptr;
        const double value = PyOS_string_to_double(number.c_str(), &stop, nullptr);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // N/A: the container does not say
            return std::nullopt;
        }
        if (*stop != '\0' || !std::isfinite(value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

ProgressLine::ProgressLine(const char* unit, PyObject* tool, PyObject* video, bool frame_probe)
    : unit_(unit), tool_(Ref::borrow(tool)), video_(Ref::borrow(video)), frame_probe_(frame_probe) {
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!err || err.get() == Py_None) return;
    PyObject* answer = PyObject_CallMethodNoArgs(err.get(), names().isatty.get());
    if (answer == nullptr) {
        clear_only_an_exception();  // a stream without isatty is no terminal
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
    started_ = last_ = Clock::now();
}

ProgressLine::~ProgressLine() {
    keeping_first_error([this] {
        end_header_read();
        erase();
    });
}

void ProgressLine::erase_at_end() {
    end_header_read();
    erase();
}

void ProgressLine::update(std::size_t count, double reached) {
    if (!stream_) return;
    const auto now = Clock::now();
    if (now - last_ < update_pause) return;
    last_ = now;
    if (!header_asked_) start_header_read();
    poll_header_read();
    if (frame_probe_ && !hint_given && now - started_ >= hint_after) {
        hint_given = true;
        erase();
        write("velgrin: the frame probe decodes every frame of the video; the packet probe reads the same "
              "file in seconds: set VELGRIN_PROBE=packets, or drop the file onto launch_quick.py\n");
        if (!stream_) return;
    }
    std::string text = "\rprobing: ";
    text.append(hours_minutes_seconds(reached));
    const std::string share = share_text(reached);
    text.append(share.empty() ? " reached" : share).append(", ").append(std::to_string(count));
    text.append(" ").append(unit_).append(count == 1 ? " read" : "s read");
    if (!share.empty() && !samples_.empty()) {
        const auto& [then, was] = samples_.front();
        const double span = std::chrono::duration<double>(now - then).count();
        const double rate = (reached - was) / span;
        if (now - then >= rate_shortest && rate > 0.0 && reached < start_ + length_)
            text.append(", about ").append(hours_minutes_seconds((start_ + length_ - reached) / rate)).append(" left");
    }
    samples_.emplace_back(now, reached);
    while (samples_.size() > 1 && now - samples_[1].first >= rate_window) samples_.pop_front();
    // A line as wide as the terminal would wrap at every update; one column
    // is left free for the cursor.
    if (columns_ > 1 && text.size() - 1 > columns_ - 1) text.resize(columns_);
    const std::size_t width = text.size() - 1;
    if (width < shown_) text.append(shown_ - width, ' ');
    shown_ = std::max(shown_, width);
    write(text);
}

std::string ProgressLine::share_text(double reached) const {
    if (!(length_ > 0.0)) return "";
    const double done = std::clamp((reached - start_) / length_, 0.0, 1.0);
    const int percent = static_cast<int>(std::floor(done * 100.0));
    return " of " + hours_minutes_seconds(start_ + length_) + " (" + std::to_string(percent) + "%)";
}

void ProgressLine::start_header_read() {
    header_asked_ = true;
    if (!tool_ || !video_) return;
    quietly([&] {
        Ref subprocess = check(PyImport_ImportModule("subprocess"));
        Ref popen = attr(subprocess.get(), names().Popen.get());
        Ref command = check(Py_BuildValue("[OsssssssO]", tool_.get(), "-v", "error", "-show_entries",
                                          "format=start_time,duration", "-of", "default=noprint_wrappers=1",
                                          "-i", path_for_the_tool(video_.get()).get()));
        Ref devnull = check(PyObject_GetAttrString(subprocess.get(), "DEVNULL"));
        Ref pipe = attr(subprocess.get(), names().PIPE.get());
        Ref options = check(Py_BuildValue("{sOsOsO}", "stdin", devnull.get(), "stdout", pipe.get(), "stderr",
                                          devnull.get()));
        Ref words = check(PyTuple_Pack(1, command.get()));
        header_read_ = check(PyObject_Call(popen.get(), words.get(), options.get()));
    });
}

void ProgressLine::poll_header_read() {
    if (!header_read_) return;
    Ref output;
    const bool read = quietly([&] {
        Ref status = check(PyObject_CallMethod(header_read_.get(), "poll", nullptr));
        if (status.get() == Py_None) return;
        // The child has ended, so its answer is in the pipe; the bound only
        // guards against a pipe some other process still holds open.
        Ref both = check(PyObject_CallMethod(header_read_.get(), "communicate", "(Od)", Py_None, 1.0));
        output = item(both.get(), 0);
    });
    if (!read) {
        end_header_read();
        return;
    }
    if (!output) return;  // still reading
    header_read_ = Ref();
    if (!PyBytes_Check(output.get())) return;
    const std::string_view text(PyBytes_AS_STRING(output.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(output.get())));
    const std::optional<double> length = header_value(text, "duration");
    if (!length || *length <= 0.0) return;
    length_ = *length;
    start_ = header_value(text, "start_time").value_or(0.0);
}

void ProgressLine::end_header_read() {
    if (!header_read_) return;
    Ref child = std::move(header_read_);
    quietly([&] {
        Ref status = check(PyObject_CallMethod(child.get(), "poll", nullptr));
        if (status.get() == Py_None) check(PyObject_CallMethod(child.get(), "kill", nullptr));
        check(PyObject_CallMethod(child.get(), "wait", nullptr));
    });
    quietly([&] {
        Ref out = check(PyObject_GetAttrString(child.get(), "stdout"));
        if (out.get() != Py_None) check(PyObject_CallMethod(out.get(), "close", nullptr));
    });
}

void ProgressLine::erase() {
    if (shown_ == 0 || !stream_) return;
    std::string blank(shown_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    shown_ = 0;
    write(blank);
}

void ProgressLine::write(const std::string& text) {
    if (!quietly([&] {
            Ref piece = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            call_method(stream_.get(), names().write.get(), {piece.get()});
            call_method(stream_.get(), names().flush.get());
        })) {
        stream_ = Ref();
        shown_ = 0;
    }
}

}  // namespace velgrin
