#pragma once
// Test support: the kernel's linear window at 0xc0000000 as real memory of the test process,
// so phys_to_virt/virt_to_phys and page-frame arithmetic work on real addresses. The window
// is mapped once per process (at start-up, before other mappings can take the range) and
// grows on request; it is never unmapped.
#include <gtest/gtest.h>

#include "base/linear_map.h"
#include "base/types.h"

namespace kern {

constexpr u32 linear_window_default_mb = 64;

// Makes at least `mb` megabytes of the window (from physical 0) usable; false if the range
// is taken by another mapping.
bool linear_window_map(u32 mb = linear_window_default_mb);
// Bytes of the window mapped so far.
u32 linear_window_size();
// Clears [phys, phys + len) of the window.
void linear_window_clear(uptr phys, u32 len);

// A fixture for tests that address memory through the window.
class linear_window_test : public ::testing::Test {
protected:
    static constexpr u32 window_mb = linear_window_default_mb;
    void SetUp() override { ASSERT_TRUE(linear_window_map(window_mb)); }
};

}  // namespace kern
