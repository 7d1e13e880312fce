// Frame data acquisition: the dropped-file arguments, the rebuilt video path,
// the output folder, the probe run and the parse of its frame records.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "phases.hpp"
#include "platform.hpp"
#include "velgrin.hpp"

namespace velgrin {

void bind_output_folder_name() { store(names().output_folder_name.get(), names().folder_name_text.get()); }

void read_dropped_file() {
    Constants& k = names();
    Ref sys = lookup(k.sys.get());
    Ref argv = attr(sys.get(), k.argv.get());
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

    Ref orig_argv = attr(lookup(k.sys.get()).get(), k.orig_argv.get());
    store(k.originalfiles.get(), check(PyObject_GetItem(orig_argv.get(), k.slice_from_2.get())).get());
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
    store(k.listed.get(), stripped.get());
}

void prepare_output_folder() {
    Constants& k = names();
    Ref os_path = attr(lookup(k.os.get()).get(), k.path.get());
    Ref argv = attr(lookup(k.sys.get()).get(), k.argv.get());
    Ref launcher = item(argv.get(), 0);
    store(k.head_tail.get(), call(attr(os_path.get(), k.split.get()).get(), {launcher.get()}).get());
    store(k.output_path.get(), item(lookup(k.head_tail.get()).get(), 0).get());
    store(k.arguments.get(), check(PyObject_GetItem(argv.get(), k.slice_from_1.get())).get());

    // A launcher named without a folder lives in the working folder; the
    // output folder goes beside it there, not at the root of the drive.
    Ref output_path = lookup(k.output_path.get());
    Ref base = truth(output_path.get()) ? std::move(output_path) : k.here_folder_text.copy();
    Ref folder = check(PyNumber_Add(base.get(), lookup(k.output_folder_name.get()).get()));
    store(k.isExist.get(), call(attr(os_path.get(), k.exists.get()).get(), {folder.get()}).get());
    if (!truth(lookup(k.isExist.get()).get()))
        call(attr(lookup(k.os.get()).get(), k.makedirs.get()).get(), {folder.get()});
}

namespace {

constexpr std::string_view time_key = "pts_time=";
constexpr std::string_view size_key = "pkt_size=";

// The matches of the pattern "(?<=KEY).*" in one line's text (its line end
// left out): the rest of the line after the first KEY, followed by one empty
// match when that rest is not empty and the line ends with KEY itself.
struct Matches {
    std::string_view rest;
    int count = 0;
};

Matches find_matches(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + key.size());
    const bool trailing_empty = !rest.empty() && text.ends_with(key);
    return {rest, trailing_empty ? 2 : 1};
}

// Plain decimal numbers ([sign] digits [. digits]) convert here, with the
// result the interpreter's correctly rounded conversion gives. Up to 15
// significant digits and 22 decimals, the digits as an integer and the power
// of ten are both exact doubles, so one division rounds correctly; longer
// numbers go to from_chars, which rounds correctly too. Anything else goes
// to the interpreter.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool plain_decimal(std::string_view text, double& out) {
    std::size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) pos = 1;
    const std::size_t start = pos;
    std::uint64_t digits_value = 0;
    std::size_t digits = 0, decimals = 0;
    auto take_digits = [&](std::size_t& count) {
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 19) digits_value = digits_value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos, ++digits, ++count;
        }
    };
    std::size_t whole = 0;
    take_digits(whole);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        take_digits(decimals);
    }
    if (digits == 0 || pos != text.size()) return false;
    if (digits <= 15 && decimals <= 22) {
        out = static_cast<double>(digits_value) / powers_of_ten[decimals];
    } else {
        const char* first = text.data() + start;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, out, std::chars_format::fixed);
        if (error != std::errc() || end != last) return false;
    }
    if (negative) out = -out;
    return true;
}

constexpr bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The common case of plain_decimal, fused with the search for the line end:
// when the text from `p` to the next line end is a plain decimal of up to 15
// digits, sets `out` and returns where the line ends; else returns null.
// Callers guarantee that a line end follows `p`.
const char* short_decimal_line(const char* p, double& out) {
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t value = 0;
    int digits = 0, decimals = 0;
    for (; is_digit(*p); ++p, ++digits) value = value * 10 + static_cast<unsigned>(*p - '0');
    if (*p == '.') {
        for (++p; is_digit(*p); ++p, ++digits, ++decimals)
            value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (*p != '\n' || digits == 0 || digits > 15) return nullptr;
    out = static_cast<double>(value) / powers_of_ten[decimals];
    if (negative) out = -out;
    return p;
}

Ref text_object(std::string_view text) {
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

Ref matches_list(const Matches& m) {
    Ref list = check(PyList_New(0));
    if (m.count >= 1) append(list.get(), text_object(m.rest).get());
    if (m.count == 2) append(list.get(), names().empty_text.get());
    return list;
}

std::string_view without_line_end(std::string_view line) {
    return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

enum class Key : std::uint8_t { none, time, size };
constexpr std::size_t key_stem = time_key.size() - 1;  // a key without its '='
static_assert(size_key.size() == time_key.size());

Key key_closed_by(const char* first, const char* equals) {
    if (static_cast<std::size_t>(equals - first) < key_stem) return Key::none;
    if (std::memcmp(equals - key_stem, time_key.data(), key_stem) == 0) return Key::time;
    if (std::memcmp(equals - key_stem, size_key.data(), key_stem) == 0) return Key::size;
    return Key::none;
}

// What one line of a run of whole lines gives: a time or a size whose match
// text is [begin, end) of the run, or (Key::none) a line [begin, end) that
// needs the general scan.
struct ScannedValue {
    double value;
    std::uint32_t begin, end;
    Key key;
};

// Lines without either key contribute nothing, and both keys end in '=': so
// only the lines holding an '=' that closes a key are looked at, found by a
// search for '=' over the whole run of lines. The first such '=' of a line is
// its first key; when the rest of the line is a short plain number (the
// tool's usual output), that is the line's one match, read on the way to the
// line end. Every other such line is left to the general scan. Touches no
// interpreter object, so it may run on any thread.
void prescan_lines(std::string_view lines, std::vector<ScannedValue>& out) {
    const char* const first = lines.data();
    const char* const last = first + lines.size();
    const char* cursor = first;
    auto offset = [first](const char* at) { return static_cast<std::uint32_t>(at - first); };
    while (const char* equals = static_cast<const char*>(
               std::memchr(cursor, '=', static_cast<std::size_t>(last - cursor)))) {
        const Key key = key_closed_by(first, equals);
        if (key == Key::none) {
            cursor = equals + 1;
            continue;
        }
        double value;
        if (const char* end = short_decimal_line(equals + 1, value)) {
            out.push_back({value, offset(equals + 1), offset(end), key});
            cursor = end + 1;
            continue;
        }
        const char* line_end = static_cast<const char*>(
            std::memchr(equals, '\n', static_cast<std::size_t>(last - equals)));
        const char* line_start = equals - key_stem;
        while (line_start > first && line_start[-1] != '\n') --line_start;
        out.push_back({0.0, offset(line_start), offset(line_end + 1), Key::none});
        cursor = line_end + 1;
    }
}

// A chunk of the tool's output as the reader thread hands it over. When it
// is plain (ASCII without \r, so its text is its bytes), the thread has also
// pre-scanned its whole lines after the first line end, [lines_begin,
// lines_end), into `values`.
struct Chunk {
    std::string bytes;
    bool plain = false;
    std::size_t lines_begin = 0, lines_end = 0;
    std::vector<ScannedValue> values;
};

bool is_ascii(std::string_view bytes) {
    std::uint64_t any = 0;
    std::size_t pos = 0;
    for (; pos + 8 <= bytes.size(); pos += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        any |= word;
    }
    for (; pos < bytes.size(); ++pos) any |= static_cast<unsigned char>(bytes[pos]);
    return (any & 0x8080808080808080ull) == 0;
}

void prescan_chunk(Chunk& chunk) {
    const std::string_view bytes = chunk.bytes;
    chunk.plain = is_ascii(bytes) && bytes.find('\r') == std::string_view::npos;
    if (!chunk.plain) return;
    const std::size_t first_end = bytes.find('\n');
    if (first_end == std::string_view::npos) return;
    chunk.lines_begin = first_end + 1;
    chunk.lines_end = bytes.rfind('\n') + 1;
    prescan_lines(bytes.substr(chunk.lines_begin, chunk.lines_end - chunk.lines_begin), chunk.values);
}

// Scans the tool's decoded output, block by block, with the result of reading
// it line by line: every line (up to and including its line end, or the end
// of the output) contributes its time and size matches in order.
class FrameScanner {
public:
    FrameScanner(PyObject* times, PyObject* sizes)
        : times_(Ref::borrow(times)), sizes_(Ref::borrow(sizes)) {}

    // `pre`, when given, is the pre-scan of `block` (a plain chunk's bytes).
    void feed(std::string_view block, const Chunk* pre = nullptr) {
        std::size_t pos = 0;
        const std::size_t first_end = block.find('\n');
        if (!carry_.empty()) {
            if (first_end == std::string_view::npos) {
                carry_.append(block);
                return;
            }
            carry_.append(block.substr(0, first_end + 1));
            scan_line(carry_);
            keep_views();
            carry_.clear();
            pos = first_end + 1;
        }
        const std::size_t last_end = block.rfind('\n');
        if (last_end != std::string_view::npos && last_end >= pos) {
            const std::string_view whole_lines = block.substr(pos, last_end + 1 - pos);
            if (pre) {
                if (pos == 0) scan_line(block.substr(0, first_end + 1));
                replay(block.substr(pre->lines_begin, pre->lines_end - pre->lines_begin), pre->values);
            } else {
                scanned_.clear();
                prescan_lines(whole_lines, scanned_);
                replay(whole_lines, scanned_);
            }
            const std::size_t before =
                whole_lines.size() < 2 ? std::string_view::npos : whole_lines.rfind('\n', whole_lines.size() - 2);
            line_view_ = whole_lines.substr(before == std::string_view::npos ? 0 : before + 1);
            pos = last_end + 1;
        }
        carry_.assign(block.substr(pos));
        keep_views();
    }

    // Handles a last line without a line end and binds the loop names to
    // their values after the last line.
    void finish() {
        if (!carry_.empty()) {
            scan_line(carry_);
            keep_views();
            carry_.clear();
        }
        if (last_line_) bind_line_names(*last_line_);
        if (last_each_) store(names().each.get(), text_object(*last_each_).get());
    }

    std::size_t frames() const { return frames_; }
    double last_time() const { return last_time_; }

private:
    // Turns the pre-scan of a run of whole lines into list items, in order.
    void replay(std::string_view lines, const std::vector<ScannedValue>& values) {
        for (const ScannedValue& v : values) {
            const std::string_view text = lines.substr(v.begin, v.end - v.begin);
            if (v.key == Key::none) {
                scan_line(text);
                continue;
            }
            if (v.key == Key::time) {
                last_time_ = v.value;
                add(times_.get(), v.value);
                ++frames_;
            } else {
                add(sizes_.get(), v.value / 1024.0);
            }
            each_view_ = text;
            each_is_set_ = true;
        }
    }

    void scan_line(std::string_view line) {
        line_view_ = line;
        const std::string_view text = without_line_end(line);
        const Matches times = find_matches(text, time_key);
        const Matches sizes = find_matches(text, size_key);
        if (times.count == 0 && sizes.count == 0) return;
        if (times.count >= 1) {
            last_time_ = convert(times.rest, line);
            add(times_.get(), last_time_);
            ++frames_;
        }
        if (times.count == 2) add(times_.get(), convert({}, line));
        if (sizes.count >= 1) add(sizes_.get(), convert(sizes.rest, line) / 1024.0);
        if (sizes.count == 2) add(sizes_.get(), convert({}, line) / 1024.0);
        const Matches& last = sizes.count ? sizes : times;
        each_view_ = last.count == 2 ? std::string_view() : last.rest;
        each_is_set_ = true;
    }

    void add(PyObject* list, double value) {
        Ref number = check(PyFloat_FromDouble(value));
        append(list, number.get());
    }

    double convert(std::string_view text, std::string_view line) {
        double value;
        if (plain_decimal(text, value)) return value;
        Ref unicode = text_object(text);
        PyObject* number = PyFloat_FromString(unicode.get());
        if (number == nullptr) {
            // The names show the line and the match that failed, as the loop
            // over the lines leaves them.
            PyObject *type, *error, *tb;
            PyErr_Fetch(&type, &error, &tb);
            try {
                bind_line_names(std::string(line));
                store(names().each.get(), unicode.get());
            } catch (const PyErrorPending&) {
                PyErr_Clear();
            }
            PyErr_Restore(type, error, tb);
            fail();
        }
        value = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
        return value;
    }

    // Copies the views of the last line and the last match out of the block
    // before the block goes away.
    void keep_views() {
        if (line_view_) last_line_.emplace(*line_view_);
        if (each_is_set_) last_each_.emplace(each_view_);
        line_view_.reset();
        each_is_set_ = false;
    }

    void bind_line_names(const std::string& line) {
        Constants& k = names();
        const std::string_view text = without_line_end(line);
        store(k.line.get(), text_object(line).get());
        store(k.time_in.get(), matches_list(find_matches(text, time_key)).get());
        store(k.size_in.get(), matches_list(find_matches(text, size_key)).get());
    }

    Ref times_, sizes_;
    std::vector<ScannedValue> scanned_;
    std::string carry_;
    std::optional<std::string_view> line_view_;
    std::string_view each_view_;
    bool each_is_set_ = false;
    std::optional<std::string> last_line_, last_each_;
    std::size_t frames_ = 0;
    double last_time_ = 0.0;
};

// Joins a helper thread with the interpreter lock released (the threads never
// take it, but the importing thread must not hold it while it waits).
void join_released(std::thread& thread) {
    if (!thread.joinable()) return;
    Py_BEGIN_ALLOW_THREADS thread.join();
    Py_END_ALLOW_THREADS
}

// Drains the child's standard error on a thread of its own, keeping only its
// tail, so that a tool that writes much there never stalls.
class StderrTail {
public:
    explicit StderrTail(int fd) : thread_([this, fd] { drain(fd); }) {}
    StderrTail(const StderrTail&) = delete;
    StderrTail& operator=(const StderrTail&) = delete;
    ~StderrTail() { join(); }

    void join() { join_released(thread_); }

    // The last line that is not blank; only valid after join().
    std::string last_line() const {
        std::string_view text = tail_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        const std::size_t start = text.find_last_of("\r\n");
        return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
    }

private:
    static constexpr std::size_t keep = 8192;

    void drain(int fd) {
        char buffer[65536];
        for (;;) {
            const long n = platform::read_some(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            tail_.append(buffer, static_cast<std::size_t>(n));
            if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
        }
    }

    std::string tail_;
    std::thread thread_;
};

// Reads the child's standard output on a thread of its own and pre-scans
// each plain chunk there, so that the read and most of the scan overlap the
// making of the list items. Chunks wait in a short queue; the thread ends at
// the end of the output (or when asked to, once the child is gone).
class OutputReader {
public:
    explicit OutputReader(int fd) : thread_([this, fd] { run(fd); }) {}
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader() { stop(); }

    // The next chunk into `out`; false at the end of the output. Waits with
    // the interpreter lock released; a failed read raises OSError.
    bool next(Chunk& out) {
        int error = 0;
        bool got = false;
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (!queue_.empty()) {
                spare_.push_back(std::move(out));  // its buffers serve a later read
                out = std::move(queue_.front());
                queue_.pop_front();
                got = true;
                space_.notify_one();
            }
            error = error_;
        }
        Py_END_ALLOW_THREADS
        if (!got && error != 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            fail();
        }
        return got;
    }

    // Only returns once the thread has ended: the caller makes sure the output
    // ends (the child has exited or been killed).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        space_.notify_all();
        join_released(thread_);
    }

private:
    static constexpr std::size_t chunk_bytes = 1 << 16;  // offsets within a chunk fit 32 bits
    static constexpr std::size_t queued_chunks = 32;
    static constexpr std::chrono::milliseconds gather_pause{20};
    // Below this rate a pause gathers at most 2 KB, which fits in any pipe
    // (64 KiB on Linux, 4 KiB at the least on Windows): the tool never waits
    // for us. A probe writes some 20 KB a second.
    static constexpr double slow_bytes_per_second = 1e5;

    void run(int fd) {
        auto last_read = std::chrono::steady_clock::now();
        for (;;) {
            Chunk chunk;
            {
                std::lock_guard lock(mutex_);
                if (!spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            chunk.plain = false;
            chunk.lines_begin = chunk.lines_end = 0;
            chunk.values.clear();
            chunk.bytes.resize(chunk_bytes);
            const long n = platform::read_some(fd, chunk.bytes.data(), chunk.bytes.size());
            const int error = n < 0 ? errno : 0;
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> since_last = now - last_read;
            last_read = now;
            if (n > 0) {
                chunk.bytes.resize(static_cast<std::size_t>(n));
                prescan_chunk(chunk);
            }
            std::unique_lock lock(mutex_);
            if (n <= 0) {
                done_ = true;
                error_ = error;
                ready_.notify_all();
                return;
            }
            space_.wait(lock, [this] { return queue_.size() < queued_chunks || stopping_; });
            if (stopping_) return;
            const bool slow = static_cast<std::size_t>(n) < chunk_bytes / 4 &&
                              static_cast<double>(n) < slow_bytes_per_second * since_last.count();
            queue_.push_back(std::move(chunk));
            ready_.notify_one();
            // A tool that decodes as it goes writes each frame's record on its
            // own. Read at every write, each one would wake this thread and
            // the importing thread, and every write would cost the tool a
            // wake-up in the kernel; a short pause lets slow output gather in
            // the pipe instead (measured on a real probe of a 2-minute clip:
            // a quarter of the context switches, our own processor time down by
            // two thirds, and the tool's system time back to that of writing
            // to /dev/null). Output that comes fast, even in short reads when
            // this thread catches up with the writer, never pauses; a status
            // line wants at most ten updates a second.
            if (slow) space_.wait_for(lock, gather_pause, [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Chunk> queue_;
    std::vector<Chunk> spare_;
    bool done_ = false, stopping_ = false;
    int error_ = 0;
    std::thread thread_;
};

// Turns the raw bytes into the text a text-mode pipe gives: strict UTF-8
// (the interpreter's own decoder checks any chunk that is not plain ASCII and
// raises its UnicodeDecodeError), and universal line ends, \r\n and a lone
// \r both becoming \n, also when they are split between chunks.
class TextDecoder {
public:
    // Whether the text of a plain chunk is its bytes as they stand: nothing
    // held over from the chunk before changes its start.
    bool passes_through(const Chunk& chunk) const {
        return chunk.plain && incomplete_.empty() && !pending_cr_;
    }

    // The text of `chunk` (an empty chunk with `final` at the end of the
    // output); valid until the next call.
    std::string_view decode(std::string& chunk, bool final) {
        if (!incomplete_.empty()) {
            chunk.insert(0, incomplete_);
            incomplete_.clear();
        }
        std::size_t valid = chunk.size();
        if (!is_ascii(chunk)) {
            Py_ssize_t consumed = 0;
            Ref checked = check(PyUnicode_DecodeUTF8Stateful(
                chunk.data(), static_cast<Py_ssize_t>(chunk.size()), nullptr,
                final ? nullptr : &consumed));
            if (!final) valid = static_cast<std::size_t>(consumed);
            incomplete_.assign(chunk, valid, std::string::npos);
        }
        std::string_view text(chunk.data(), valid);
        if (!pending_cr_ && text.find('\r') == std::string_view::npos) return text;

        translated_.clear();
        if (pending_cr_) {
            translated_.push_back('\n');
            if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
            pending_cr_ = false;
        }
        for (std::size_t pos = 0; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c != '\r') {
                translated_.push_back(c);
            } else if (pos + 1 < text.size()) {
                if (text[pos + 1] != '\n') translated_.push_back('\n');
            } else if (final) {
                translated_.push_back('\n');
            } else {
                pending_cr_ = true;  // a \n may open the next chunk
            }
        }
        return translated_;
    }

private:
    std::string incomplete_, translated_;
    bool pending_cr_ = false;
};

// Owns the running child for the length of the read: on success it reaps the
// child and closes its pipes; if the read fails, it kills and reaps the child
// and keeps the read's error pending.
class ChildRun {
public:
    explicit ChildRun(PyObject* child)
        : child_(Ref::borrow(child)),
          stderr_(fd_of(child, names().stderr.get())),
          output(fd_of(child, names().stdout.get())) {}
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    ~ChildRun() {
        if (done_) return;
        PyObject *type, *error, *tb;
        PyErr_Fetch(&type, &error, &tb);
        for (PyObject* method : {names().kill.get(), names().wait.get()}) {
            PyObject* result = PyObject_CallMethodNoArgs(child_.get(), method);
            if (result == nullptr) PyErr_Clear();
            Py_XDECREF(result);
        }
        output.stop();
        stderr_.join();
        PyErr_Restore(type, error, tb);
    }

    void finish() {
        Constants& k = names();
        call_method(child_.get(), k.wait.get());
        output.stop();
        stderr_.join();
        done_ = true;
        process().probe_stderr_last_line = stderr_.last_line();
        for (PyObject* pipe : {k.stdout.get(), k.stderr.get()})
            call_method(attr(child_.get(), pipe).get(), k.close.get());
    }

private:
    static int fd_of(PyObject* child, PyObject* stream) {
        Ref pipe = attr(child, stream);
        Ref fd = call_method(pipe.get(), names().fileno.get());
        const long value = PyLong_AsLong(fd.get());
        if (value == -1 && PyErr_Occurred()) fail();
        return static_cast<int>(value);
    }

    Ref child_;
    StderrTail stderr_;
    bool done_ = false;

public:
    // The child's standard output, read underneath its text wrapper, which
    // is never read itself and is only closed at the end.
    OutputReader output;
};

// One status line on a terminal's standard error while the frames are read:
// the presentation time reached and the frames read so far, rewritten at most
// ten times a second and erased at the end, so that the terminal then shows
// what it shows without it. Nothing at all is written when standard error is
// not a terminal.
class ProgressLine {
public:
    ProgressLine() {
        Ref err = Ref::borrow(PySys_GetObject("stderr"));
        if (!err || err.get() == Py_None) return;
        PyObject* answer = PyObject_CallMethodNoArgs(err.get(), names().isatty.get());
        if (answer == nullptr) {
            PyErr_Clear();  // a stream without isatty is no terminal
            return;
        }
        const int on_terminal = PyObject_IsTrue(answer);
        Py_DECREF(answer);
        if (on_terminal != 1) {
            PyErr_Clear();
            return;
        }
        stream_ = std::move(err);
        last_ = std::chrono::steady_clock::now();
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    ~ProgressLine() {
        if (shown_ == 0) return;
        PyObject *type, *error, *tb;
        PyErr_Fetch(&type, &error, &tb);
        try {
            std::string blank(shown_ + 2, ' ');
            blank.front() = blank.back() = '\r';
            write(blank);
        } catch (const PyErrorPending&) {
            PyErr_Clear();
        }
        PyErr_Restore(type, error, tb);
    }

    bool active() const { return static_cast<bool>(stream_); }

    void update(std::size_t frames, double reached) {
        if (!stream_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        std::string text = "\rprobing: ";
        text.append(clock_text(reached)).append(" reached, ").append(std::to_string(frames));
        text.append(frames == 1 ? " frame read" : " frames read");
        const std::size_t width = text.size() - 1;
        if (width < shown_) text.append(shown_ - width, ' ');
        write(text);
        shown_ = std::max(shown_, width);
    }

private:
    static std::string clock_text(double seconds) {
        if (!(seconds >= 0.0 && seconds < 1e9)) return "?";
        const auto whole = static_cast<long long>(seconds);
        char out[32];
        std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
        return out;
    }

    void write(const std::string& text) {
        Ref piece = check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        call_method(stream_.get(), names().write.get(), {piece.get()});
        call_method(stream_.get(), names().flush.get());
    }

    Ref stream_;
    std::size_t shown_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

void run_probe() {
    Constants& k = names();
    Ref listed = lookup(k.listed.get());
    if (length(listed.get()) == 0)
        raise_text(PyExc_IndexError,
                   "no video path was found on the command line: name a file ending in .mp4, "
                   ".mkv or .mov");
    Ref video = item(listed.get(), 0);

    const std::string tool = platform::probe_tool();
    Ref tool_text = check(PyUnicode_DecodeFSDefault(tool.c_str()));
    store(k.ffprobe_args.get(),
          check(PyUnicode_FromFormat("%U %U %U %U %U \"%U\" %U %U", tool_text.get(),
                                     k.select_streams_flag.get(), k.first_video_stream.get(),
                                     k.show_streams_flag.get(), k.input_flag.get(), video.get(),
                                     k.show_entries_flag.get(), k.probe_entries.get()))
              .get());
    print_one(lookup(k.ffprobe_args.get()).get());

    if (const std::string missing = platform::probe_tool_missing(tool); !missing.empty()) {
        Ref error = check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                missing.c_str(), tool_text.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        fail();
    }
    Ref command = check(PyList_New(0));
    for (PyObject* word : {tool_text.get(), k.select_streams_flag.get(), k.first_video_stream.get(),
                           k.show_streams_flag.get(), k.input_flag.get(), video.get(),
                           k.show_entries_flag.get(), k.probe_entries.get()})
        append(command.get(), word);
    Ref subprocess = lookup(k.subprocess.get());
    Ref pipe = attr(subprocess.get(), k.PIPE.get());
    Ref child = call_kw(attr(subprocess.get(), k.Popen.get()).get(),
                        {command.get(), pipe.get(), pipe.get(), k.utf8_text.get()},
                        k.kw_popen.get());
    store(k.ffprobe.get(), child.get());

    ChildRun run(child.get());
    FrameScanner scanner(lookup(k.time_list.get()).get(), lookup(k.size_list.get()).get());
    ProgressLine progress;
    TextDecoder decoder;
    Chunk chunk;
    while (run.output.next(chunk)) {
        if (decoder.passes_through(chunk))
            scanner.feed(chunk.bytes, &chunk);
        else
            scanner.feed(decoder.decode(chunk.bytes, false));
        progress.update(scanner.frames(), scanner.last_time());
    }
    chunk.bytes.clear();
    scanner.feed(decoder.decode(chunk.bytes, true));
    scanner.finish();
    run.finish();
}

}  // namespace velgrin
