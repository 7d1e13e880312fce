// The platform layer's memory: pages of their own, outside the C library's
// heap, and that heap's ways (the freed given back, glibc's fast bins held
// off while a native read runs).
#include "platform.hpp"

#ifdef _WIN32
#include "platform_windows.hpp"
#else
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#endif

namespace velgrin::platform {

#ifdef _WIN32

void* map_pages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) noexcept { VirtualFree(pages, 0, MEM_RELEASE); }

FastBinsOff::FastBinsOff() noexcept {}
FastBinsOff::~FastBinsOff() = default;

// The C runtime's heap gives back what is freed on its own.
void return_freed_heap() noexcept {}

#else

void* map_pages(std::size_t bytes) noexcept {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void* pages, std::size_t bytes) noexcept { munmap(pages, bytes); }

#ifdef __GLIBC__
namespace {
std::mutex fast_bins_mutex;
int fast_bins_held_off = 0;  // the FastBinsOff that turned them off and live
// glibc's own size of the fast bins' largest chunk, which it starts with.
constexpr int glibc_fast_bins_size = static_cast<int>(64 * sizeof(std::size_t) / 4);
}  // namespace
#endif

FastBinsOff::FastBinsOff() noexcept {
#ifdef __GLIBC__
    static const bool sized_by_user = [] {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        return tunables != nullptr && std::strstr(tunables, "glibc.malloc.mxfast") != nullptr;
    }();
    if (sized_by_user) return;
    std::lock_guard lock(fast_bins_mutex);
    if (fast_bins_held_off++ == 0) mallopt(M_MXFAST, 0);
    off_ = true;
#endif
}

FastBinsOff::~FastBinsOff() {
#ifdef __GLIBC__
    if (!off_) return;
    std::lock_guard lock(fast_bins_mutex);
    if (--fast_bins_held_off == 0) mallopt(M_MXFAST, glibc_fast_bins_size);
#endif
}

void return_freed_heap() noexcept {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

#endif

}  // namespace velgrin::platform
