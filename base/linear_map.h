#pragma once
// The kernel's linear window: low physical memory appears at kernel_linear_base + phys. The
// host test build maps the same window into the test process (base/host/testing/), so these
// conversions are real in both builds.
#include "base/types.h"

namespace kern {

constexpr uptr kernel_linear_base = 0xc0000000u;
// Low memory the window may cover: the top of its 1 GB directory is kept for the physical
// window, the fixed mappings and later kernel virtual areas.
constexpr u32 linear_map_cap = 0x38000000u;

// Frames from physical 0 the window maps once start-up has extended it (image only).
extern u32 linear_map_pfn_limit;

inline void* phys_to_virt(uptr phys) { return reinterpret_cast<void*>(phys + kernel_linear_base); }
inline uptr virt_to_phys(const volatile void* virt) {
    return reinterpret_cast<uptr>(virt) - kernel_linear_base;
}

}  // namespace kern
