// A stand-in for ffprobe.exe in the Wine run: writes its process id to
// tool.pid in the working folder, then behaves as mode.txt there says:
//   slow     a frame record every 100 ms, forever
//   linger   closes its output at once, then never ends
//   silent   writes nothing and never ends
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
    if (FILE* pid = std::fopen("tool.pid", "w")) {
        std::fprintf(pid, "%lu", GetCurrentProcessId());
        std::fclose(pid);
    }
    char mode[32] = {};
    if (FILE* file = std::fopen("mode.txt", "r")) {
        if (std::fgets(mode, sizeof mode, file) == nullptr) mode[0] = '\0';
        std::fclose(file);
    }
    const std::string how(mode);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (how.rfind("linger", 0) == 0) CloseHandle(out);
    for (int i = 0;; ++i) {
        if (how.rfind("slow", 0) == 0) {
            const std::string record = "pts_time=" + std::to_string(i) + ".0\r\npkt_size=100\r\n";
            DWORD wrote = 0;
            WriteFile(out, record.data(), static_cast<DWORD>(record.size()), &wrote, nullptr);
        }
        Sleep(100);
    }
}
