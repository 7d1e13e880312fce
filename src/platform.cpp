// Windows and POSIX versions of the platform layer's plain functions.
#include "platform.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velgrin::platform {

#ifdef _WIN32

std::string probe_tool() { return ".\\ffprobe.exe"; }

std::string probe_tool_missing(const std::string&, const char*) {
    const DWORD found = GetFileAttributesW(L"ffprobe.exe");
    if (found != INVALID_FILE_ATTRIBUTES && !(found & FILE_ATTRIBUTE_DIRECTORY)) return "";
    std::string why = "ffprobe.exe, the FFmpeg probe tool, must be in the working folder";
    // Which folder that is depends on how the launcher was started: say it.
    wchar_t folder[32768];
    const DWORD length = GetCurrentDirectoryW(32768, folder);
    if (length == 0 || length >= 32768) return why;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return why;
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), utf8.data(), bytes, nullptr, nullptr);
    return why + " (here " + utf8 + ")";
}

namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

thread_local DWORD read_error = 0;

}  // namespace

StopSignal::StopSignal() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot make a stop signal");
    handles_[0] = reinterpret_cast<std::intptr_t>(event);
}

StopSignal::~StopSignal() { CloseHandle(as_handle(handles_[0])); }

void StopSignal::raise() noexcept { SetEvent(as_handle(handles_[0])); }

bool StopSignal::raised() const noexcept {
    return WaitForSingleObject(as_handle(handles_[0]), 0) == WAIT_OBJECT_0;
}

// An anonymous pipe cannot be waited on, and a blocked ReadFile cannot be
// woken from another thread without cancelling it: so the pipe is asked how
// much it holds, and only that much is read; while it is empty, the stop
// signal is waited on for a moment at a time.
long read_some(PipeEnd pipe, char* buffer, std::size_t size, const StopSignal& stop) noexcept {
    const HANDLE handle = as_handle(pipe);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE) return read_end;  // the writer closed its end
            read_error = error;
            return read_failed;
        }
        if (available > 0) {
            const DWORD want = static_cast<DWORD>(size < available ? size : available);
            DWORD got = 0;
            if (!ReadFile(handle, buffer, want, &got, nullptr)) {
                const DWORD error = GetLastError();
                if (error == ERROR_BROKEN_PIPE) return read_end;
                read_error = error;
                return read_failed;
            }
            return static_cast<long>(got);
        }
        if (WaitForSingleObject(as_handle(stop.handles_[0]), 5) == WAIT_OBJECT_0) return read_stopped;
    }
}

int last_error() noexcept { return static_cast<int>(read_error); }

bool child_running(ChildHandle child) noexcept {
    return WaitForSingleObject(as_handle(child), 0) == WAIT_TIMEOUT;
}

void kill_child(ChildHandle child) noexcept {
    if (child_running(child)) TerminateProcess(as_handle(child), 1);
}

bool console_pause_applies(bool interactive) noexcept {
    // Asked of the operating system, not of a C runtime's descriptor 0: the
    // interpreter's runtime may not be this module's.
    DWORD mode = 0;
    return !interactive && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

#else

std::string probe_tool() {
    struct stat info;
    if (stat("./ffprobe", &info) == 0 && S_ISREG(info.st_mode) && access("./ffprobe", X_OK) == 0)
        return "./ffprobe";
    return "ffprobe";
}

namespace {

// The folders the interpreter's process start searches when there is no
// PATH (os.defpath).
constexpr const char* default_search_path = "/bin:/usr/bin";

}  // namespace

std::string probe_tool_missing(const std::string& tool, const char* path) {
    if (tool != "ffprobe") return "";
    std::string_view rest = path ? path : default_search_path;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string candidate(rest.substr(0, colon));
        if (candidate.empty()) candidate.push_back('.');  // an empty PATH entry is the working folder
        candidate.append("/ffprobe");
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return "";
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    std::string why = "ffprobe, the FFmpeg probe tool, was found neither in the working folder nor on the PATH";
    if (access("./ffprobe", F_OK) == 0) why += " (./ffprobe is there but is not an executable file)";
    return why;
}

// A pipe of our own: raising the signal writes one byte, which wakes every
// poll() that waits on its read end, and stays there.
StopSignal::StopSignal() {
    int ends[2];
    if (pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a stop signal");
    for (int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    handles_[0] = ends[0];
    handles_[1] = ends[1];
}

StopSignal::~StopSignal() {
    close(static_cast<int>(handles_[0]));
    close(static_cast<int>(handles_[1]));
}

void StopSignal::raise() noexcept {
    const char byte = 1;
    while (write(static_cast<int>(handles_[1]), &byte, 1) < 0 && errno == EINTR) {}
}

bool StopSignal::raised() const noexcept {
    pollfd wait = {static_cast<int>(handles_[0]), POLLIN, 0};
    return poll(&wait, 1, 0) > 0;
}

namespace {
thread_local int read_error = 0;
}  // namespace

long read_some(PipeEnd pipe, char* buffer, std::size_t size, const StopSignal& stop) noexcept {
    const int fd = static_cast<int>(pipe);
    pollfd waits[2] = {{fd, POLLIN, 0}, {static_cast<int>(stop.handles_[0]), POLLIN, 0}};
    for (;;) {
        const int ready = poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            return read_failed;
        }
        // What the pipe already holds is still read after the stop signal,
        // so that a tool's last words are kept; nothing more is waited for.
        if (waits[0].revents == 0) return read_stopped;
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        read_error = errno;
        return read_failed;
    }
}

int last_error() noexcept { return read_error; }

bool child_running(ChildHandle child) noexcept {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by its Popen object, which then
    // still learns its exit status.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void kill_child(ChildHandle child) noexcept {
    if (child_running(child)) kill(static_cast<pid_t>(child), SIGKILL);
}

bool console_pause_applies(bool) noexcept { return false; }

#endif

}  // namespace velgrin::platform
