#include <gtest/gtest.h>

#include "sched/clock.h"

namespace kern {

TEST(SchedClock, FilteredUpdateNeverBackwardsAndClamped) {
    filtered_clock_record r{1000, 5'000'000'000ull, 5'000'000'000ull};
    EXPECT_EQ(clock_percpu_update(&r, 1000 + 300), 5'000'000'300ull);
    EXPECT_EQ(clock_percpu_update(&r, 500), 5'000'000'300ull);            // raw went back
    EXPECT_EQ(clock_percpu_update(&r, 1000 + 999'000'000), 5'010'000'000ull);  // one tick ahead at most
}

TEST(SchedClock, TickFallbackUsesTheCountersStart) {
    EXPECT_EQ(tick_based_clock_ns_at(tick_count_start, tick_count_start), 0u);
    EXPECT_EQ(tick_based_clock_ns_at(tick_count_start + 3, tick_count_start), 30'000'000u);
    // A 64-bit count starting at 0xffff8ad0 reads 0 at start, not 2^32 ticks later.
    EXPECT_EQ(tick_based_clock_ns_at(0xffff8ad0ull, 0xffff8ad0ull), 0u);
}

}  // namespace kern
