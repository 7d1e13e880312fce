// Benchmark of the Windows pipe read (run under Wine by
// scripts/windows-check.sh): a child writes 16 MiB in 4 KiB writes, as a
// fast packet probe does, and the pipe is read to its end three ways: by
// read_some, by a plain blocking ReadFile loop (the most a reader can get
// from this system), and by a read that polls (PeekNamedPipe, then 5 ms
// waits while the pipe is empty). Prints each rate and read_some's ratios.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.hpp"

using namespace velgrin::platform;

namespace {

constexpr std::size_t total = 16u << 20, piece = 4096;

int writer() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string block(piece, 'x');
    for (std::size_t i = 0; i < piece; i += 64) block[i] = '\n';
    for (std::size_t sent = 0; sent < total; sent += piece) {
        DWORD wrote = 0;
        if (!WriteFile(out, block.data(), static_cast<DWORD>(piece), &wrote, nullptr)) return 1;
    }
    return 0;
}

enum class Way { read_some, plain, polling };

// Reads a fresh writer's output to its end one way; the rate in MB/s.
double rate(Way way) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    CreatePipe(&read_end, &write_end, &inherit, 0);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" write";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = write_end;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION child{};
    const auto begin = std::chrono::steady_clock::now();
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) return 0;
    CloseHandle(write_end);
    StopSignal stop;
    static char buffer[1 << 16];
    std::size_t got = 0;
    for (;;) {
        DWORD n = 0;
        if (way == Way::read_some) {
            const long count = read_some(reinterpret_cast<PipeEnd>(read_end), buffer, sizeof buffer, stop);
            if (count <= 0) break;
            n = static_cast<DWORD>(count);
        } else if (way == Way::plain) {
            if (!ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        } else {
            DWORD available = 0;
            if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
            if (available == 0) {
                Sleep(5);
                continue;
            }
            if (!ReadFile(read_end, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr)) break;
        }
        got += n;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(read_end);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    return got == total ? static_cast<double>(got) / 1e6 / took.count() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "write") == 0) return writer();
    const double ours = rate(Way::read_some), plain = rate(Way::plain), polling = rate(Way::polling);
    std::printf("pipe read of 16 MiB in 4 KiB writes: read_some %.1f MB/s, plain ReadFile loop %.1f MB/s, "
                "polling read %.1f MB/s; read_some against the plain loop %.2fx, against polling %.2fx\n",
                ours, plain, polling, ours / plain, ours / polling);
    return ours > 0 && plain > 0 && polling > 0 ? 0 : 1;
}
