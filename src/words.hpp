// The video paths in the launcher's words: the cut at video names, and the
// runs of words that name existing files and folders.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// Which texts name files and which folders exist, each asked of the file
// system once for the life of the record.
class FileChecks {
public:
    FileChecks();
    bool names_a_file(PyObject* text);
    bool is_folder(PyObject* text);
    // A file or a folder: a dropped folder stands for its videos, so it is
    // as much a name of the drop as a file is.
    bool exists(PyObject* text) { return names_a_file(text) || is_folder(text); }
    // The separators of a path on this system (os.sep, os.altsep).
    bool is_separator(Py_UCS4 c) const { return c == sep_ || (altsep_ != 0 && c == altsep_); }

private:
    bool ask(PyObject* cache, PyObject* test, PyObject* text);
    Ref isfile_, isdir_;
    Ref files_, folders_;
    Py_UCS4 sep_ = '/', altsep_ = 0;
};

// The pieces of `text` around each video path (a run of characters ending in
// .mkv, .mov or .mp4, any letter case, before a space or the end), as the
// interpreter's re.split gives them for the rebuild's pattern with its group:
// the text between paths (empty pieces included) and each path. Linear in the
// text, where the pattern's search is quadratic when no video name follows.
Ref cut_at_video_names(PyObject* text);

// The rebuilt video paths from the launcher's words and the cut's stripped
// pieces, the existing names preferred (a name exists when it is a file or a
// folder, wherever it stands): the words as given when each exists; the
// pieces when each exists; else the words split into runs that each exist
// (the longest run first wherever the rest can still be split); else the
// pieces with neighbours joined again where the join exists (the longest
// join), as for "holiday.mp4 copy.mp4". Where nothing exists, the pieces as
// cut.
Ref prefer_existing_files(PyObject* words, Ref pieces, FileChecks& checks);

// The video's path as the probe tool is given it after -i: a relative name
// with a colon before any separator (pipe:0.mp4, concat:a|b.mp4) with ./ in
// front, which the tool cannot take for a protocol; any other path, a drive
// path (C:\clip.mp4, C:clip.mp4) included, as it stands.
Ref path_for_the_tool(PyObject* video);

}  // namespace velgrin
