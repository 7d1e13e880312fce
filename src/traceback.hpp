// The boundary where the interpreter calls in: a C++ failure made the
// interpreter's pending error, with a traceback entry naming the place.
#pragma once

#include "pyref.hpp"

namespace velgrin {

// Adds a traceback entry naming `function` at the given source place to the
// pending exception.
void add_traceback(const char* function, const char* file, unsigned line);

// The C++ exception being handled made the interpreter's pending error, for
// a place where the interpreter calls in; always null. `entry`, when not
// null, names the traceback entry added at the place of the failure; `what`
// names the call in the message of an exception of no known kind.
PyObject* error_of_current_exception(const char* what, const char* entry) noexcept;
// Runs `body` (which returns a new reference) where the interpreter calls in:
// whatever it throws becomes the pending error and a null result, as above.
template <class Body>
PyObject* called_from_python(const char* what, const char* entry, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return error_of_current_exception(what, entry);
    }
}

}  // namespace velgrin
