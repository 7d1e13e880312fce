// Shared libraries loaded when first needed, on each system's own loader.
#include "platform.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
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

void* load_library(const std::string& file, std::string& why) noexcept {
    HMODULE library = LoadLibraryA(file.c_str());
    if (library == nullptr) {
        try {
            why = file + " could not be loaded (error " + std::to_string(GetLastError()) + ")";
        } catch (...) {
        }
    }
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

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
