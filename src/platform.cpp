// Windows and POSIX versions of the platform layer's plain functions.
#include "platform.hpp"

#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <cwchar>

#include "platform_windows.hpp"
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#endif

namespace velgrin::platform {

#ifdef _WIN32

namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (count <= 0) return {};
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), count);
    return out;
}

std::string utf8_of(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
    return out;
}

bool is_file(const std::string& utf8) {
    const DWORD found = GetFileAttributesW(wide(utf8).c_str());
    return found != INVALID_FILE_ATTRIBUTES && !(found & FILE_ATTRIBUTE_DIRECTORY);
}

std::string working_folder() {
    std::wstring folder(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size()) return "?";
    return utf8_of(folder.data(), length);
}

std::string joined(std::string folder, const char* name) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
    return folder + name;
}

thread_local DWORD read_error = 0;

}  // namespace

ToolSearch find_probe_tool(const std::string& setting, const std::string& launcher_folder, const char* path) {
    if (!setting.empty()) {
        if (is_file(setting)) return {setting, ""};
        return {setting, "VELGRIN_FFPROBE is set to '" + setting + "', which is not an executable file"};
    }
    if (is_file("ffprobe.exe")) return {".\\ffprobe.exe", ""};
    if (!launcher_folder.empty()) {
        const std::string beside = joined(launcher_folder, "ffprobe.exe");
        if (is_file(beside)) return {beside, ""};
    }
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        std::string folder(rest.substr(0, semicolon));
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
        if (!folder.empty()) {
            const std::string candidate = joined(folder, "ffprobe.exe");
            if (is_file(candidate)) return {candidate, ""};
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return {".\\ffprobe.exe",
            "ffprobe.exe, the FFmpeg probe tool, was not found in the working folder (" + working_folder() +
                "), beside the launcher (" + (launcher_folder.empty() ? std::string("?") : launcher_folder) +
                "), or on the PATH; put it in one of these, or name it with VELGRIN_FFPROBE"};
}

// The threads blocked in a read of a pipe, so that a raise can cancel their
// reads (a read of an anonymous pipe cannot be waited on together with an
// event; CancelSynchronousIo is how another thread ends it).
struct StopSignal::Readers {
    CRITICAL_SECTION lock;
    HANDLE threads[8] = {};
    int count = 0;
};

StopSignal::StopSignal() noexcept {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        error_ = static_cast<int>(GetLastError());
        return;
    }
    handles_[0] = reinterpret_cast<std::intptr_t>(event);
    readers_ = new (std::nothrow) Readers();
    if (readers_ == nullptr) {
        error_ = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    InitializeCriticalSection(&readers_->lock);
}

StopSignal::~StopSignal() {
    if (handles_[0] != -1) CloseHandle(as_handle(handles_[0]));
    if (readers_ != nullptr) {
        DeleteCriticalSection(&readers_->lock);
        delete readers_;
    }
}

void StopSignal::raise() noexcept {
    if (failed()) return;
    flag_.store(true);
    SetEvent(as_handle(handles_[0]));
    // A reader may be between its last look at the event and its read:
    // cancel until every reader has left its read.
    for (int tries = 0; tries < 2000; ++tries) {
        EnterCriticalSection(&readers_->lock);
        const int reading = readers_->count;
        for (int i = 0; i < reading; ++i) CancelSynchronousIo(readers_->threads[i]);
        LeaveCriticalSection(&readers_->lock);
        if (reading == 0) return;
        Sleep(1);
    }
}

bool StopSignal::raised() const noexcept { return flag_.load(); }

namespace {

// A real handle of the calling thread, for another thread to cancel its
// read with: made once a thread (each call to the system costs), closed
// when the thread ends.
HANDLE this_thread() {
    struct Own {
        HANDLE handle = nullptr;
        ~Own() {
            if (handle != nullptr) CloseHandle(handle);
        }
    };
    thread_local Own own;
    if (own.handle == nullptr &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own.handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        own.handle = nullptr;
    return own.handle;
}

// What the pipe holds now, read without waiting; read_stopped when empty.
long read_what_is_there(HANDLE handle, char* buffer, std::size_t size) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) return read_end;
        read_error = error;
        return read_failed;
    }
    if (available == 0) return read_stopped;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(size < available ? size : available);
    if (!ReadFile(handle, buffer, want, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) return read_end;
        read_error = error;
        return read_failed;
    }
    return static_cast<long>(got);
}

}  // namespace

// A blocking read on the reader's own thread: it returns as soon as the tool
// writes, with no polling. A raised stop signal cancels it; what the pipe
// still holds is then read, and nothing more is waited for, also when a
// grandchild of the tool keeps the pipe open.
long read_some(PipeEnd pipe, char* buffer, std::size_t size, const StopSignal& stop) noexcept {
    const HANDLE handle = as_handle(pipe);
    if (stop.raised()) return read_what_is_there(handle, buffer, size);
    const HANDLE self = this_thread();
    if (self == nullptr) {
        read_error = GetLastError();
        return read_failed;
    }
    StopSignal::Readers& readers = *stop.readers_;
    EnterCriticalSection(&readers.lock);
    const bool room = readers.count < 8;
    if (room) readers.threads[readers.count++] = self;
    LeaveCriticalSection(&readers.lock);
    DWORD got = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    if (room && !stop.raised()) {
        ok = ReadFile(handle, buffer, static_cast<DWORD>(size > 0x7fffffff ? 0x7fffffff : size), &got, nullptr);
        if (!ok) error = GetLastError();
    } else {
        error = ERROR_OPERATION_ABORTED;
    }
    EnterCriticalSection(&readers.lock);
    for (int i = 0; i < readers.count; ++i)
        if (readers.threads[i] == self) {
            readers.threads[i] = readers.threads[--readers.count];
            break;
        }
    LeaveCriticalSection(&readers.lock);
    if (ok) return static_cast<long>(got);
    if (error == ERROR_BROKEN_PIPE) return read_end;
    if (error == ERROR_OPERATION_ABORTED) return read_what_is_there(handle, buffer, size);
    read_error = error;
    return read_failed;
}

int last_error() noexcept { return static_cast<int>(read_error); }

// A named pipe cannot be waited on for a time: it is looked at every
// millisecond or two until it holds bytes, has ended, or the time is up.
bool readable_within(PipeEnd pipe, int milliseconds, const StopSignal& stop) noexcept {
    const HANDLE handle = as_handle(pipe);
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0 || stop.raised())
            return true;
        if (GetTickCount64() >= until) return false;
        Sleep(1);
    }
}

std::string tool_file(const std::string& tool, const char*) { return tool; }

bool child_running(ChildHandle child) noexcept {
    return WaitForSingleObject(as_handle(child), 0) == WAIT_TIMEOUT;
}

void kill_child(ChildHandle child) noexcept {
    if (child_running(child)) TerminateProcess(as_handle(child), 1);
}

WidenedPipe::WidenedPipe(PipeEnd) noexcept {}
WidenedPipe::~WidenedPipe() = default;

void yield_to_other_threads() noexcept {}

bool input_is_console() noexcept {
    // Asked of the operating system, not of a C runtime's descriptor 0: the
    // interpreter's runtime may not be this module's.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

#else

namespace {

// The folders the interpreter's process start searches when there is no
// PATH (os.defpath).
constexpr const char* default_search_path = "/bin:/usr/bin";

bool is_executable_file(const char* name) {
    struct stat info;
    return stat(name, &info) == 0 && S_ISREG(info.st_mode) && access(name, X_OK) == 0;
}

// The first executable file `name` in the folders of `path`, or "".
std::string found_on_path(const std::string& name, const char* path) {
    std::string_view rest = path ? path : default_search_path;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string candidate(rest.substr(0, colon));
        if (candidate.empty()) candidate.push_back('.');  // an empty PATH entry is the working folder
        candidate.append("/").append(name);
        if (is_executable_file(candidate.c_str())) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return "";
}

std::string missing_from_path(const char* path) {
    if (!found_on_path("ffprobe", path).empty()) return "";
    std::string why = "ffprobe, the FFmpeg probe tool, was found neither in the working folder nor on the PATH";
    if (access("./ffprobe", F_OK) == 0) why += " (./ffprobe is there but is not an executable file)";
    return why + "; or name it with VELGRIN_FFPROBE";
}

}  // namespace

ToolSearch find_probe_tool(const std::string& setting, const std::string&, const char* path) {
    if (!setting.empty()) {
        if (is_executable_file(setting.c_str())) return {setting, ""};
        return {setting, "VELGRIN_FFPROBE is set to '" + setting + "', which is not an executable file"};
    }
    if (is_executable_file("./ffprobe")) return {"./ffprobe", ""};
    return {"ffprobe", missing_from_path(path)};
}

std::string tool_file(const std::string& tool, const char* path) {
    if (tool.find('/') != std::string::npos) return tool;
    return found_on_path(tool, path);
}

// A pipe of our own: raising the signal writes one byte, which wakes every
// poll() that waits on its read end, and stays there.
StopSignal::StopSignal() noexcept {
    int ends[2];
    if (pipe(ends) != 0) {
        error_ = errno;
        return;
    }
    for (int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    handles_[0] = ends[0];
    handles_[1] = ends[1];
}

StopSignal::~StopSignal() {
    if (failed()) return;
    close(static_cast<int>(handles_[0]));
    close(static_cast<int>(handles_[1]));
}

void StopSignal::raise() noexcept {
    if (failed()) return;
    flag_.store(true);
    const char byte = 1;
    while (write(static_cast<int>(handles_[1]), &byte, 1) < 0 && errno == EINTR) {}
}

bool StopSignal::raised() const noexcept { return flag_.load(); }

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

bool readable_within(PipeEnd pipe, int milliseconds, const StopSignal& stop) noexcept {
    pollfd waits[2] = {{static_cast<int>(pipe), POLLIN, 0}, {static_cast<int>(stop.handles_[0]), POLLIN, 0}};
    const int ready = poll(waits, 2, milliseconds);
    return ready != 0;  // an interrupted or failed wait is left to the read to tell
}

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

bool input_is_console() noexcept { return false; }

namespace {
std::atomic<int> pipes_widened{0};
}  // namespace

WidenedPipe::WidenedPipe(PipeEnd pipe) noexcept {
#ifdef F_SETPIPE_SZ
    widened_ = pipes_widened.fetch_add(1) < widened_pipes && fcntl(static_cast<int>(pipe), F_SETPIPE_SZ, 1 << 20) >= 0;
    if (!widened_) pipes_widened.fetch_sub(1);
#else
    (void)pipe;
#endif
}

WidenedPipe::~WidenedPipe() {
    if (widened_) pipes_widened.fetch_sub(1);
}

void yield_to_other_threads() noexcept {
#ifdef __linux__
    // On Linux a thread's own id names that thread alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
}


#endif

#ifdef _WIN32

std::string system_videos_folder() {
    // FOLDERID_Videos, spelt out, and the two functions looked up in the
    // system's own libraries, so that the module needs no library beyond
    // those it always imports.
    static constexpr GUID videos = {0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}};
    using KnownFolderPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
    using TaskMemFree = void(WINAPI*)(void*);
    std::string why;
    void* shell = load_library("shell32.dll", why);
    void* ole = load_library("ole32.dll", why);
    if (shell == nullptr || ole == nullptr) return "";
    const auto known = reinterpret_cast<KnownFolderPath>(library_symbol(shell, "SHGetKnownFolderPath"));
    const auto release = reinterpret_cast<TaskMemFree>(library_symbol(ole, "CoTaskMemFree"));
    if (known == nullptr || release == nullptr) return "";
    PWSTR path = nullptr;
    std::string folder;
    if (SUCCEEDED(known(videos, 0, nullptr, &path)) && path != nullptr) folder = utf8_of(path, wcslen(path));
    release(path);
    return folder;
}

#elif defined(__APPLE__)

std::string system_videos_folder() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/Movies" : "";
}

#else

std::string system_videos_folder() { return ""; }

#endif

}  // namespace velgrin::platform
