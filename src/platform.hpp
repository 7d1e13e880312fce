// Everything that differs between Windows and the other systems. The
// functions in platform.cpp touch no interpreter object, so that they can be
// built and tested alone; the few that read interpreter objects are in
// platform_python.cpp.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

struct _object;  // the interpreter's PyObject

namespace velgrin::platform {

// A pipe's read end as the operating system knows it: a file descriptor, or
// on Windows the value of a HANDLE.
using PipeEnd = std::intptr_t;
// A child process as the operating system knows it: its process id, or on
// Windows the value of its process HANDLE.
using ChildHandle = std::intptr_t;

// Where the probe tool was found: the tool as it is started and shown, or,
// when it was found nowhere, why (`missing`, naming every place looked).
struct ToolSearch {
    std::string tool;
    std::string missing;
};

// Looks for the probe tool. `setting` is VELGRIN_FFPROBE (empty when unset):
// it names the tool outright, and must be an executable file. Otherwise, on
// Windows: .\ffprobe.exe in the working folder, then ffprobe.exe in
// `launcher_folder` (the launching script's folder, where a user keeps the
// tool beside it; Explorer chooses the working folder of a drop), then on
// `path`. Elsewhere: ./ffprobe when the working folder holds an executable
// of that name, else ffprobe from `path`. `path` is the PATH setting, or
// null when there is none (the interpreter's process start then searches
// its default folders). All texts are in the file system's encoding
// (UTF-8 on Windows).
ToolSearch find_probe_tool(const std::string& setting, const std::string& launcher_folder, const char* path);

// The user's videos folder as the system itself names it (UTF-8): Windows'
// Videos known folder, macOS's Movies in the home folder; "" elsewhere (the
// desktops of the other systems name theirs in the XDG user folders, which
// the file dialog reads) and when the system names none.
std::string system_videos_folder();

// The file that starting `tool` runs. Elsewhere than on Windows: `tool`
// itself when it holds a slash (a path from the working folder), else the
// first executable file of that name in the folders of `path` (as in
// find_probe_tool), or "" when there is none. On Windows the tool as found
// is always a path (find_probe_tool), and is given back as it stands.
std::string tool_file(const std::string& tool, const char* path);

// Tells threads blocked in read_some that they are to stop.
class StopSignal {
public:
    // When it cannot be made, failed() tells, with the system's error code
    // in error().
    StopSignal() noexcept;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();
    void raise() noexcept;
    bool raised() const noexcept;
    bool failed() const noexcept { return error_ != 0; }
    int error() const noexcept { return error_; }

private:
    friend long read_some(PipeEnd, char*, std::size_t, const StopSignal&) noexcept;
    friend bool readable_within(PipeEnd, int, const StopSignal&) noexcept;
    std::intptr_t handles_[2] = {-1, -1};
    int error_ = 0;
    std::atomic<bool> flag_{false};  // raised, seen without a call to the system
    // Windows: the threads blocked in a read, whose reads a raise cancels.
    struct Readers;
    Readers* readers_ = nullptr;
};

// The bytes a pipe from a child holds before its writer waits: 64 KiB on
// Linux and macOS, 4 KiB for the pipes the interpreter makes on Windows.
#ifdef _WIN32
inline constexpr std::size_t pipe_bytes = 4096;
#else
inline constexpr std::size_t pipe_bytes = 65536;
#endif

// Lets the pipe hold up to a mebibyte where the system allows it (Linux's
// F_SETPIPE_SZ), so that a writer as fast as a packet probe does not wait
// for a reader that paused or was not scheduled for a while (64 KiB last a
// packet probe some 3 ms). Elsewhere, or when refused, it keeps its size.
// At most `widened_pipes` of the process's pipes are widened at a time: a
// user's pipes may hold 64 MiB in all before Linux gives every new pipe of
// theirs, in any program, two pages. A pipe counts among them for as long
// as its WidenedPipe lives.
inline constexpr int widened_pipes = 16;
class WidenedPipe {
public:
    explicit WidenedPipe(PipeEnd pipe) noexcept;
    WidenedPipe(const WidenedPipe&) = delete;
    WidenedPipe& operator=(const WidenedPipe&) = delete;
    ~WidenedPipe();
    bool widened() const noexcept { return widened_; }

private:
    bool widened_ = false;
};

// What read_some gives besides a count of bytes.
constexpr long read_end = 0, read_failed = -1, read_stopped = -2;

// Reads up to `size` bytes from a pipe: the count, read_end at the end of
// the output, read_failed (the system's error code then in last_error()), or
// read_stopped once the stop signal is raised and nothing more is there to
// read at once.
long read_some(PipeEnd pipe, char* buffer, std::size_t size, const StopSignal& stop) noexcept;
int last_error() noexcept;  // the system's error code of the last failed read

// Whether a read of the pipe would return within `milliseconds`: the pipe
// holds bytes, has ended or failed, or the stop signal is raised. False when
// the time passed with none of these.
bool readable_within(PipeEnd pipe, int milliseconds, const StopSignal& stop) noexcept;

// Whether the child has not ended yet (it is not reaped here).
bool child_running(ChildHandle child) noexcept;
// Ends the child at once, without a call that a pending signal can stop.
void kill_child(ChildHandle child) noexcept;

// Whether the console pause after a failed run applies: a console the user
// can answer (`console`: standard input is one) and no interactive prompt
// (`at_prompt`: the interpreter runs one, or will after the script, as
// sys.ps1 or -i tell).
constexpr bool console_pause_applies(bool at_prompt, bool console) noexcept { return console && !at_prompt; }
// Whether standard input is a console the user can answer (Windows only;
// false elsewhere).
bool input_is_console() noexcept;

// Memory in whole pages straight from the system, given back to it when
// freed: a buffer one thread fills and another frees is never kept, freed,
// in the filling thread's heap. Null when the system has none.
void* map_pages(std::size_t bytes) noexcept;
void unmap_pages(void* pages, std::size_t bytes) noexcept;

// An allocator of map_pages memory, for containers sized once.
template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        void* pages = map_pages(count * sizeof(T));
        if (pages == nullptr) throw std::bad_alloc();
        return static_cast<T*>(pages);
    }
    void deallocate(T* pages, std::size_t count) noexcept { unmap_pages(pages, count * sizeof(T)); }
    template <typename U>
    bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

// glibc's fast bins, turned off while any FastBinsOff lives. A native read
// wants them off: for each packet libavformat frees a few small buffers and
// then allocates the next packet's bytes, a size for which glibc first
// merges every fast bin, and those merges took a sixth of a read. Made on
// the importing thread (it reads the environment); it may end on any
// thread. Where GLIBC_TUNABLES sizes the fast bins, and elsewhere than with
// glibc, it does nothing.
class FastBinsOff {
public:
    FastBinsOff() noexcept;
    FastBinsOff(const FastBinsOff&) = delete;
    FastBinsOff& operator=(const FastBinsOff&) = delete;
    ~FastBinsOff();

private:
    bool off_ = false;
};

// Puts the calling thread below the process's other threads, for a thread
// whose work may wait while theirs runs: Linux's nice value 10 for this
// thread alone. Elsewhere (where a nice value is the whole process's) it
// does nothing. There is no way back: an unprivileged thread may not raise
// its priority again.
void yield_to_other_threads() noexcept;

// Gives the system back what the C library's heaps hold freed, on systems
// whose heaps keep it (glibc's, a heap for each thread); elsewhere nothing.
// The importing thread's alone to call: it gives back every thread's.
void return_freed_heap() noexcept;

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

// --- shared libraries loaded when first needed (platform_library.cpp) -------

// The file name of a shared library by its name and major version: on Linux
// libNAME.so.MAJOR, on macOS libNAME.MAJOR.dylib, on Windows NAME-MAJOR.dll.
std::string shared_library_file(const char* name, int major);
// Loads the library, or gives null with `why` set to the system's reason.
// On Windows, from the folder velgrin.libs beside the module alone.
void* load_library(const std::string& file, std::string& why) noexcept;
// A function or object of a loaded library (or of the libraries it loaded),
// or null.
void* library_symbol(void* library, const char* name) noexcept;
// What a run asked for the native reader says when this build has none, and
// how to get one or what to use instead.
std::string missing_native_reader_advice();

}  // namespace velgrin::platform
