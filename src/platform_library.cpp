// Shared libraries loaded when first needed, on each system's own loader.
#include "platform.hpp"

#ifdef _WIN32
#include "platform_windows.hpp"
#else
#include <dlfcn.h>
#endif

namespace velgrin::platform {

std::string shared_library_file(const char* name, int major) {
    const std::string number = std::to_string(major);
#if defined(_WIN32)
    return std::string(name) + "-" + number + ".dll";
#elif defined(__APPLE__)
    return "lib" + std::string(name) + "." + number + ".dylib";
#else
    return "lib" + std::string(name) + ".so." + number;
#endif
}

#ifdef _WIN32

std::string missing_native_reader_advice() {
    return "VELGRIN_PROBE is set to 'native', but the Windows wheel of velgrin has no native reader: set "
           "VELGRIN_PROBE=packets for the packet probe, or drop the file onto launch_quick.py";
}

namespace {

// The folder of FFmpeg's DLLs beside this module (velgrin.libs), with a
// separator at its end; empty when the module's own path is not known.
std::wstring library_folder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&library_folder), &self))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    return path.substr(0, slash + 1) + L"velgrin.libs\\";
}

}  // namespace

// By its absolute path in the folder beside the module, and its own
// dependencies from that folder and the system's: never from the working
// folder or PATH, where any DLL of the same name could be.
void* load_library(const std::string& file, std::string& why) noexcept {
    HMODULE library = nullptr;
    try {
        const std::wstring folder = library_folder();
        if (!folder.empty()) {
            const std::wstring path = folder + std::wstring(file.begin(), file.end());
            library = LoadLibraryExW(path.c_str(), nullptr,
                                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        }
        if (library == nullptr)
            why = file + " could not be loaded from the folder velgrin.libs beside velgrin (error " +
                  std::to_string(GetLastError()) + ")";
    } catch (...) {
    }
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

std::string missing_native_reader_advice() {
    return "VELGRIN_PROBE is set to 'native', but this build of velgrin has no native reader: it was built "
           "without FFmpeg's libraries; install libavformat, libavcodec and libavutil with their development "
           "files and pkg-config (on Debian, apt-get install pkg-config libavformat-dev libavcodec-dev "
           "libavutil-dev) and build velgrin again, or set VELGRIN_PROBE=packets";
}

// By the name the system's loader looks up in its own folders.
void* load_library(const std::string& file, std::string& why) noexcept {
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* said = dlerror();
        try {
            why = said ? said : file + " could not be loaded";
        } catch (...) {
        }
    }
    return library;
}

void* library_symbol(void* library, const char* name) noexcept { return dlsym(library, name); }

#endif

}  // namespace velgrin::platform
