// The messages between a saving batch and its drawers, over each drawer's
// standard input and output: each a pickled object after its length (eight
// bytes, little-endian). The batch sends a setup (the interpreter's
// sys.path), the screen the batch's figures found, then a message a file:
// the namespace's values that changed since the drawer's last file, the
// names that went, the video and its saved name. The drawer answers each
// file with what it told on standard output and standard error, the files
// it saved, its chart's failure (if any) and the warnings it met. The
// settings go in its environment, as the batch read them.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// pickle, imported once and kept.
Ref pickle_module();
// A message: its length, then the pickled object. Throws what the write
// raises (BrokenPipeError for a drawer that has gone).
void write_message(PyObject* file, PyObject* message);
// The next message, or null at the end of the pipe.
Ref read_message(PyObject* file);

// The failure a drawer sent, (type name, text, pickled or None, whether
// an Exception), as an exception here: the one pickled where it comes
// back whole, else one of the same type name and text.
Ref failure_from(PyObject* sent);
// What a drawer sends back of a failure (see failure_from).
Ref failure_to_send(PyObject* error);

}  // namespace velgrin
