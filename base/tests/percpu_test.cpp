/*
 * Checks that each CPU has its own copy of a per-CPU variable once its area is set up.
 */
#include <gtest/gtest.h>

#include "base/percpu.h"

namespace kern {
namespace {
KERN_PERCPU(int, test_counter);

TEST(percpu, copies_are_separate) {
    alignas(64) static char areas[max_cpus][65536];
    ASSERT_LE(percpu_area_size(), sizeof(areas[0]));
    for (int c = 0; c < max_cpus; c++) percpu_setup(c, c ? areas[c] : nullptr);
    // All copies are written before one is read, so a shared copy would show the last value.
    for (int c = 0; c < max_cpus; c++) per_cpu(test_counter, c) = c * 10;
    for (int c = 0; c < max_cpus; c++) {
        EXPECT_EQ(per_cpu(test_counter, c), c * 10);
        EXPECT_EQ(per_cpu(this_cpu_number, c), u32(c));
    }
    EXPECT_EQ(this_cpu_id(), 0);
}
}  // namespace
}  // namespace kern
