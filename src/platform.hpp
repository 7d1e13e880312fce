// Everything that differs between Windows and the other systems. The
// functions in platform.cpp touch no interpreter object, so that they can be
// built and tested alone; the few that read interpreter objects are in
// platform_python.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct _object;  // the interpreter's PyObject

namespace velgrin::platform {

// A pipe's read end as the operating system knows it: a file descriptor, or
// on Windows the value of a HANDLE.
using PipeEnd = std::intptr_t;
// A child process as the operating system knows it: its process id, or on
// Windows the value of its process HANDLE.
using ChildHandle = std::intptr_t;

// The probe tool as it is started and shown: .\ffprobe.exe on Windows;
// elsewhere ./ffprobe when the working folder holds an executable of that
// name, else ffprobe from the PATH.
std::string probe_tool();

// Why the tool cannot be started, when that can be told before starting it
// (on Windows: it is not in the working folder, which the message names;
// elsewhere: it is neither in the working folder nor on the search path);
// empty otherwise. `path` is the PATH setting, or null when there is none (the
// interpreter's process start then searches its default folders).
std::string probe_tool_missing(const std::string& tool, const char* path);

// Tells threads blocked in read_some that they are to stop.
class StopSignal {
public:
    StopSignal();  // throws std::system_error when it cannot be made
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();
    void raise() noexcept;
    bool raised() const noexcept;

private:
    friend long read_some(PipeEnd, char*, std::size_t, const StopSignal&) noexcept;
    std::intptr_t handles_[2] = {-1, -1};
};

// What read_some gives besides a count of bytes.
constexpr long read_end = 0, read_failed = -1, read_stopped = -2;

// Reads up to `size` bytes from a pipe: the count, read_end at the end of
// the output, read_failed (the system's error code then in last_error()), or
// read_stopped once the stop signal is raised and nothing more is there to
// read at once.
long read_some(PipeEnd pipe, char* buffer, std::size_t size, const StopSignal& stop) noexcept;
int last_error() noexcept;  // the system's error code of the last failed read

// Whether the child has not ended yet (it is not reaped here).
bool child_running(ChildHandle child) noexcept;
// Ends the child at once, without a call that a pending signal can stop.
void kill_child(ChildHandle child) noexcept;

// Whether the console pause after a failed run applies: a console the user
// can answer (standard input a terminal) and no interactive prompt.
bool console_pause_applies(bool interactive) noexcept;

// --- read from interpreter objects (platform_python.cpp) -------------------

// Sets the interpreter's OSError for an error code of last_error().
void set_os_error(int code);
// The operating system's end of a pipe file object of subprocess.
PipeEnd pipe_end(_object* pipe);
// The operating system's handle of a subprocess.Popen object.
ChildHandle child_handle(_object* popen);

// After a failed run on Windows, keeps the launcher's console window open
// until Enter is pressed, once the interpreter has shown the error. Does
// nothing elsewhere. Must be called with the error pending; keeps it pending.
void arm_console_pause();

}  // namespace velgrin::platform
