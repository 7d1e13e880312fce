// The video paths in the launcher's words: the cut at video names, and the
// runs of words that name existing files and folders.
#include "words.hpp"

#include <cctype>
#include <vector>

#include "namespace.hpp"

namespace velgrin {

namespace {

// os.sep or os.altsep; 0 for none.
Py_UCS4 separator(PyObject* os, const char* name) {
    Ref text = check(PyObject_GetAttrString(os, name));
    if (!PyUnicode_Check(text.get()) || PyUnicode_GET_LENGTH(text.get()) != 1) return 0;
    return PyUnicode_READ_CHAR(text.get(), 0);
}

}  // namespace

FileChecks::FileChecks() {
    Ref os = lookup(names().os.get());
    Ref os_path = attr(os.get(), names().path.get());
    isfile_ = attr(os_path.get(), names().isfile.get());
    isdir_ = check(PyObject_GetAttrString(os_path.get(), "isdir"));
    files_ = check(PyDict_New());
    folders_ = check(PyDict_New());
    sep_ = separator(os.get(), "sep");
    altsep_ = separator(os.get(), "altsep");
}

bool FileChecks::ask(PyObject* cache, PyObject* test, PyObject* text) {
    if (PyObject* known = PyDict_GetItemWithError(cache, text)) return known == Py_True;
    if (PyErr_Occurred()) fail();
    const bool answer = truth(call(test, {text}).get());
    check(PyDict_SetItem(cache, text, answer ? Py_True : Py_False));
    return answer;
}

bool FileChecks::names_a_file(PyObject* text) { return ask(files_.get(), isfile_.get(), text); }
bool FileChecks::is_folder(PyObject* text) { return ask(folders_.get(), isdir_.get(), text); }

Ref cut_at_video_names(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    // ".mkv", ".mov" or ".mp4" at `d` in any letter case (the Kelvin sign is
    // a capital k to the interpreter's case-blind match), then a space or the
    // end of the text.
    auto video_name_at = [&](Py_ssize_t d) {
        if (d + 4 > n || at(d) != '.' || (d + 4 < n && at(d + 4) != ' ')) return false;
        const Py_UCS4 m = at(d + 1), x = at(d + 2), y = at(d + 3);
        if (m != 'm' && m != 'M') return false;
        const bool v = y == 'v' || y == 'V';
        return ((x == 'k' || x == 'K' || x == 0x212A) && v) || ((x == 'o' || x == 'O') && v) ||
               ((x == 'p' || x == 'P') && y == '4');
    };
    Ref pieces = check(PyList_New(0));
    auto piece = [&](Py_ssize_t from, Py_ssize_t to) {
        append(pieces.get(), check(PyUnicode_Substring(text, from, to)).get());
    };
    // A path starts at the first character of a line after the last path
    // (the pattern's dot takes anything but a line end) and ends at the first
    // video name after that character on the same line. A line without one
    // holds no path, wherever in it the search would start.
    Py_ssize_t last = 0;
    for (Py_ssize_t start = 0; start < n;) {
        if (at(start) == '\n') {
            ++start;
            continue;
        }
        Py_ssize_t d = start + 1;
        while (d < n && at(d) != '\n' && !video_name_at(d)) ++d;
        if (d >= n) break;
        if (at(d) == '\n') {
            start = d + 1;
            continue;
        }
        piece(last, start);
        piece(start, d + 4);
        last = start = d + 4;
    }
    piece(last, n);
    return pieces;
}

namespace {

// No file system this runs on allows a longer name: a run of words whose
// last name is longer cannot name a file, nor can any longer run.
constexpr Py_ssize_t longest_name = 255;

// Visits the runs of `items` (a list of texts) that start at `first`, each
// joined by single spaces: `visit(last, text)` for last = first, first + 1,
// ..., for as long as the run could still name a file. A run whose folder
// part is not a folder, or whose last name is too long for a file system,
// ends the visits, as every longer run holds that folder or that name. So
// the runs visited are few wherever the words are paths, whatever their
// number.
template <class Visit>
void for_each_run(FileChecks& checks, PyObject* items, Py_ssize_t first, Visit&& visit) {
    const Py_ssize_t count = PyList_GET_SIZE(items);
    Ref text;
    Py_ssize_t name_length = 0;
    for (Py_ssize_t last = first; last < count; ++last) {
        PyObject* item = PyList_GET_ITEM(items, last);
        text = last == first ? Ref::borrow(item)
                             : check(PyUnicode_FromFormat("%U %U", text.get(), item));
        const Py_ssize_t length_of_item = PyUnicode_GET_LENGTH(item);
        Py_ssize_t separator = length_of_item;
        while (separator > 0 && !checks.is_separator(PyUnicode_READ_CHAR(item, separator - 1))) --separator;
        if (separator > 0) {
            const Py_ssize_t folder_end = PyUnicode_GET_LENGTH(text.get()) - length_of_item + separator;
            if (!checks.is_folder(check(PyUnicode_Substring(text.get(), 0, folder_end)).get())) return;
            name_length = length_of_item - separator;
        } else {
            name_length = last == first ? length_of_item : name_length + 1 + length_of_item;
        }
        if (name_length > longest_name) return;
        visit(last, text.get());
    }
}

bool all_exist(FileChecks& checks, PyObject* texts) {
    const Py_ssize_t count = PyList_GET_SIZE(texts);
    for (Py_ssize_t at = 0; at < count; ++at)
        if (!checks.exists(PyList_GET_ITEM(texts, at))) return false;
    return count > 0;
}

// The words split into consecutive runs that each exist, the longest
// run first wherever the words after it can still be split; null when they
// cannot be. Found from the last word back, so each run is asked about once.
Ref split_into_file_runs(FileChecks& checks, PyObject* words) {
    const Py_ssize_t count = PyList_GET_SIZE(words);
    std::vector<char> splits(static_cast<std::size_t>(count) + 1, 0);
    splits[static_cast<std::size_t>(count)] = 1;
    std::vector<Ref> run_text(static_cast<std::size_t>(count));
    std::vector<Py_ssize_t> run_end(static_cast<std::size_t>(count), 0);
    for (Py_ssize_t first = count; first-- > 0;) {
        const auto at = static_cast<std::size_t>(first);
        for_each_run(checks, words, first, [&](Py_ssize_t last, PyObject* text) {
            if (splits[static_cast<std::size_t>(last) + 1] && checks.exists(text)) {
                run_text[at] = Ref::borrow(text);
                run_end[at] = last;
                splits[at] = 1;
            }
        });
    }
    if (!splits[0]) return Ref();
    Ref runs = check(PyList_New(0));
    for (Py_ssize_t first = 0; first < count; first = run_end[static_cast<std::size_t>(first)] + 1)
        append(runs.get(), run_text[static_cast<std::size_t>(first)].get());
    return runs;
}

// The pieces, from the first, each joined with the longest run of the pieces
// after it (a space between) that exists, until every piece exists.
Ref join_where_files(FileChecks& checks, PyObject* pieces) {
    const Py_ssize_t count = PyList_GET_SIZE(pieces);
    std::vector<char> exists(static_cast<std::size_t>(count));
    Py_ssize_t missing = 0;
    for (Py_ssize_t at = 0; at < count; ++at) {
        exists[static_cast<std::size_t>(at)] = checks.exists(PyList_GET_ITEM(pieces, at));
        missing += !exists[static_cast<std::size_t>(at)];
    }
    Ref joined = check(PyList_New(0));
    Py_ssize_t at = 0;
    while (at < count && missing > 0) {
        Ref found;
        Py_ssize_t found_end = at;
        for_each_run(checks, pieces, at, [&](Py_ssize_t last, PyObject* text) {
            if (last > at && checks.exists(text)) {
                found = Ref::borrow(text);
                found_end = last;
            }
        });
        if (!found) {
            append(joined.get(), PyList_GET_ITEM(pieces, at));
            ++at;
            continue;
        }
        for (Py_ssize_t k = at; k <= found_end; ++k) missing -= !exists[static_cast<std::size_t>(k)];
        append(joined.get(), found.get());
        at = found_end + 1;
    }
    for (; at < count; ++at) append(joined.get(), PyList_GET_ITEM(pieces, at));
    return joined;
}

}  // namespace

Ref path_for_the_tool(PyObject* video) {
    if (!PyUnicode_Check(video)) return Ref::borrow(video);
    Ref os = lookup(names().os.get());
    Ref os_path = attr(os.get(), names().path.get());
    if (truth(check(PyObject_CallMethod(os_path.get(), "isabs", "O", video)).get())) return Ref::borrow(video);
    // A letter and a colon is a drive (C:\clip.mp4, C:clip.mp4), which the
    // Windows tool reads as a path, never a protocol; the path stands as
    // given on every system, as line 1 has always shown it.
    const Py_ssize_t count = PyUnicode_GET_LENGTH(video);
    if (count >= 2 && PyUnicode_READ_CHAR(video, 1) == ':' && PyUnicode_READ_CHAR(video, 0) < 128 &&
        std::isalpha(static_cast<int>(PyUnicode_READ_CHAR(video, 0))))
        return Ref::borrow(video);
    const Py_UCS4 sep = separator(os.get(), "sep"), altsep = separator(os.get(), "altsep");
    for (Py_ssize_t at = 0; at < count; ++at) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(video, at);
        if (c == sep || (altsep != 0 && c == altsep)) break;
        if (c == ':') return check(PyUnicode_FromFormat("./%U", video));
    }
    return Ref::borrow(video);
}

Ref prefer_existing_files(PyObject* given_words, Ref pieces, FileChecks& checks) {
    Ref words = check(PySequence_List(given_words));
    if (all_exist(checks, words.get())) return words;
    if (all_exist(checks, pieces.get())) return pieces;
    if (PyList_GET_SIZE(words.get()) > 0)
        if (Ref runs = split_into_file_runs(checks, words.get())) return runs;
    return join_where_files(checks, pieces.get());
}

}  // namespace velgrin
