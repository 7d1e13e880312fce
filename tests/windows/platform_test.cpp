// The Windows platform layer's plain functions, run on Windows (here under
// Wine): the tool's path and the missing-tool check, reading a real child
// process's output pipe to its end, stopping a read, ending a child, and
// whether the console pause applies.
//
//   platform_test.exe            runs the checks; exit status 0 when all pass
//   platform_test.exe write MODE the child: writes MODE's output on stdout
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform.hpp"

namespace {

using namespace velgrin::platform;

// Raised by expect and read once at the end of main. Just the main thread calls expect (the raiser
// thread doesn't), so a plain int is enough.
int failures = 0;

// A failed check is counted rather than ending the run, so later checks still report and each test
// reaches its own cleanup.
void expect(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

// What the child writes for each mode, and how: in one write, in many small
// writes, with or without a last line end, or nothing while it lingers.
std::string expected_output(const std::string& mode) {
    std::string out;
    // For i = 2 this adds "pts_time=2.04" and "pkt_size=14", each with a line end. Every pass adds
    // at least 25 bytes, so the text exceeds 500,000 bytes and can't fit in the reader's
    // 65536-byte buffer: the parent has to join many reads.
    for (int i = 0; i < 20000; ++i) out += "pts_time=" + std::to_string(i) + ".04\npkt_size=" + std::to_string(i * 7) + "\n";
    if (mode == "no-last-line-end") out += "pts_time=99";
    return mode == "linger" ? std::string() : out;
}

int child(const std::string& mode) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::string text = expected_output(mode);
    DWORD wrote = 0;
    if (mode == "one-write" || mode == "no-last-line-end") {
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    } else if (mode == "small-writes") {
        // Seven bytes don't match the record length, so writes break in the middle of lines. The
        // last write takes what is left: 16 bytes would go as 7, 7 and 2.
        for (std::size_t pos = 0; pos < text.size(); pos += 7) {
            const std::size_t n = text.size() - pos < 7 ? text.size() - pos : 7;
            WriteFile(out, text.data() + pos, static_cast<DWORD>(n), &wrote, nullptr);
        }
    } else if (mode == "linger") {
        // Output stays open but silent, so a reader sees neither data nor an end. The limit lets
        // the child go by itself if nothing ends it.
        Sleep(60000);
    }
    return 0;
}

// Starts this program as a child writing `mode` into a new pipe; returns its
// process handle and the pipe's read end.
PROCESS_INFORMATION start_child(const std::string& mode, HANDLE& read_end) {
    // TRUE makes both pipe ends inheritable; the read end is then taken out again, so the child
    // receives just the end it writes to.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    CreatePipe(&read_end, &write_end, &inherit, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The quotes keep a path with spaces as one argument, which gives the child the argc of 3 that
    // main tests for.
    std::string command = std::string("\"") + self + "\" write " + mode;
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = write_end;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        std::printf("cannot start the child: %lu\n", GetLastError());
    // A pipe ends when its last write handle closes. With this one left open, the read loop would
    // wait forever after the child exits.
    CloseHandle(write_end);  // only the child writes now
    return child;
}

// Reads before waiting for the child: its output is larger than the pipe holds, so a wait placed
// first would leave both processes stuck.
void reads_a_child_to_its_end(const std::string& mode) {
    HANDLE pipe = nullptr;
    const PROCESS_INFORMATION child = start_child(mode, pipe);
    StopSignal stop;
    std::string got;
    char buffer[65536];
    long n;
    // A positive result is a byte count; zero or less leaves the loop. The stop signal is never
    // raised here, and the check below tells a proper end from other results.
    while ((n = read_some(reinterpret_cast<PipeEnd>(pipe), buffer, sizeof buffer, stop)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    expect(n == read_end, ("the read ends at the end of the output: " + mode).c_str());
    expect(got == expected_output(mode), ("every byte arrives, in order: " + mode).c_str());
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(pipe);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
}

void a_read_stops_and_a_child_ends() {
    HANDLE pipe = nullptr;
    const PROCESS_INFORMATION child = start_child("linger", pipe);
    const auto handle = reinterpret_cast<ChildHandle>(child.hProcess);
    expect(child_running(handle), "a lingering child runs");
    StopSignal stop;
    // The delay gives the main thread time to be waiting inside read_some when the signal comes.
    // The thread holds stop by reference, so it must be joined before this function returns.
    std::thread raiser([&stop] {
        Sleep(200);
        stop.raise();
    });
    char buffer[256];
    const long n = read_some(reinterpret_cast<PipeEnd>(pipe), buffer, sizeof buffer, stop);
    raiser.join();
    expect(n == read_stopped, "a read of a silent pipe returns once the stop signal is raised");
    expect(stop.raised(), "the stop signal stays raised");
    kill_child(handle);
    // Gives the process up to ten seconds to be gone before child_running is asked again.
    WaitForSingleObject(child.hProcess, 10000);
    expect(!child_running(handle), "an ended child no longer runs");
    kill_child(handle);  // ending it twice is harmless
    CloseHandle(pipe);
    // Closed last, because handle is the same value and the second kill_child still needs it open.
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
}

// Leaves an empty file, enough for the search to accept as a tool. The handle is closed at once
// because share mode 0 would keep others from opening or deleting the file.
void make_file(const std::string& name) {
    const HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
}

void the_tool_is_looked_for_where_a_user_keeps_it() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string root = std::string(temp) + "velgrin-platform-test";
    const std::string work = root + "\\work", beside = root + "\\launcher", on_path = root + "\\bin";
    // The root comes first since CreateDirectoryA makes one level at a time. Folders left by an
    // earlier run make the call fail harmlessly.
    for (const std::string& folder : {root, work, beside, on_path}) CreateDirectoryA(folder.c_str(), nullptr);
    SetCurrentDirectoryA(work.c_str());
    // Files left by an interrupted run would spoil the "found nowhere" check.
    for (const std::string& folder : {work, beside, on_path}) DeleteFileA((folder + "\\ffprobe.exe").c_str());
    // The search must get past the first entry and strip the quotes from the second.
    const std::string path = "C:\\nowhere;\"" + on_path + "\"";

    ToolSearch found = find_probe_tool("", beside, path.c_str());
    char here[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, here);
    expect(found.tool == ".\\ffprobe.exe" &&
               found.missing == std::string("ffprobe.exe, the FFmpeg probe tool, was not found in the working folder (") +
                                    here + "), beside the launcher (" + beside +
                                    "), or on the PATH; put it in one of these, or name it with VELGRIN_FFPROBE",
           "found nowhere, the message names every place looked");
    // From here files are added from the last place searched to the first and left there, so each
    // result proves which place wins.
    make_file(on_path + "\\ffprobe.exe");
    found = find_probe_tool("", beside, path.c_str());
    expect(found.tool == on_path + "\\ffprobe.exe" && found.missing.empty(), "on the PATH (a quoted entry)");
    make_file(beside + "\\ffprobe.exe");
    found = find_probe_tool("", beside, path.c_str());
    expect(found.tool == beside + "\\ffprobe.exe" && found.missing.empty(), "beside the launcher before the PATH");
    CreateDirectoryA("ffprobe.exe", nullptr);
    found = find_probe_tool("", beside, path.c_str());
    expect(found.tool == beside + "\\ffprobe.exe", "a folder named ffprobe.exe in the working folder is no tool");
    // The folder must go first, or make_file could not create a file of that name.
    RemoveDirectoryA("ffprobe.exe");
    make_file("ffprobe.exe");
    found = find_probe_tool("", beside, path.c_str());
    expect(found.tool == ".\\ffprobe.exe" && found.missing.empty(), "the working folder first");
    found = find_probe_tool(on_path + "\\ffprobe.exe", beside, nullptr);
    expect(found.tool == on_path + "\\ffprobe.exe" && found.missing.empty(), "VELGRIN_FFPROBE names the tool");
    // All three folders still hold a tool here, so the message shows that a bad setting isn't
    // replaced by a search.
    found = find_probe_tool(root + "\\none.exe", beside, path.c_str());
    expect(found.missing == "VELGRIN_FFPROBE is set to '" + root + "\\none.exe', which is not an executable file",
           "VELGRIN_FFPROBE naming no file is refused, naming the setting");
    for (const std::string& folder : {work, beside, on_path}) DeleteFileA((folder + "\\ffprobe.exe").c_str());
}

void the_console_pause() {
    struct Case {
        bool at_prompt, console, pause;
        const char* what;
    } cases[] = {
        {false, true, true, "a console, no prompt: the window waits for Enter"},
        {true, true, false, "at a prompt (sys.ps1 or -i): no pause"},
        {false, false, false, "no console (output sent elsewhere): no pause"},
        {true, false, false, "neither"},
    };
    for (const Case& c : cases) expect(console_pause_applies(c.at_prompt, c.console) == c.pause, c.what);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so both sides must agree however the
    // test's input is connected.
    expect(input_is_console() == (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0),
           "the console is asked of the operating system");
}

}  // namespace

int main(int argc, char** argv) {
    // Tested first, or each child would run the whole suite and start children of its own.
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) return child(argv[2]);
    the_tool_is_looked_for_where_a_user_keeps_it();
    for (const char* mode : {"one-write", "small-writes", "no-last-line-end"}) reads_a_child_to_its_end(mode);
    a_read_stops_and_a_child_ends();
    the_console_pause();
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
