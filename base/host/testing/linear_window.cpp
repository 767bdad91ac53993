#include "base/host/testing/linear_window.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kern {

namespace {

std::mutex window_mutex;
u32 mapped_bytes;

bool extend_to(u32 bytes) {
    if (bytes <= mapped_bytes) return true;
    void* want = reinterpret_cast<void*>(kernel_linear_base + mapped_bytes);
    size_t len = bytes - mapped_bytes;
    void* got = mmap(want, len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED || got != want) {
        // Older kernels ignore the no-replace flag and may place the mapping elsewhere.
        if (got != MAP_FAILED) munmap(got, len);
        std::fprintf(stderr, "linear window: cannot map %zu bytes at %p: %s\n", len, want,
                     got == MAP_FAILED ? std::strerror(errno) : "range in use");
        return false;
    }
    mapped_bytes = bytes;
    return true;
}

// Map the default window before the test program's own allocations can land there.
__attribute__((constructor)) void map_default_window() {
    std::lock_guard<std::mutex> g(window_mutex);
    extend_to(linear_window_default_mb << 20);
}

}  // namespace

bool linear_window_map(u32 mb) {
    if (mb == 0 || mb > 1024) return false;  // the window ends at 4 GB
    std::lock_guard<std::mutex> g(window_mutex);
    return extend_to(mb << 20);
}

u32 linear_window_size() {
    std::lock_guard<std::mutex> g(window_mutex);
    return mapped_bytes;
}

void linear_window_clear(uptr phys, u32 len) {
    ASSERT_LE(u64(phys) + len, u64(linear_window_size()));
    std::memset(phys_to_virt(phys), 0, len);
}

}  // namespace kern
