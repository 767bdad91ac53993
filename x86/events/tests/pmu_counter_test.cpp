// Counter arithmetic against the register model: progress read at a 48-bit width across the
// wrap, and the period programmed as the negative remaining count.
#include <gtest/gtest.h>

#include "x86/events/tests/pmu_bank.h"

namespace kern {
namespace {

class pmu_counter_test : public ::testing::Test {
protected:
    pmu_bank bank;
    pmc_event e{};
    void SetUp() override {
        pmu_bank_install(&bank);
        ASSERT_EQ(pmu_arch_model_init(), 0);
        e.hw.index = 0;
        e.hw.counter_base = msr_arch_counter0;
    }
    void TearDown() override {
        pmu_model_reset();
        pmu_bank_remove();
    }
};

TEST_F(pmu_counter_test, progress_across_the_wrap_at_48_bits) {
    ASSERT_EQ(x86_pmu.width, 48);
    EXPECT_EQ(x86_pmu.counter_mask, (1ull << 48) - 1);
    e.hw.previous_raw = (1ull << 48) - 1;
    e.hw.period_left = 100;
    bank.counter[0] = 5;
    EXPECT_EQ(pmu_counter_update(&e), 5u);
    EXPECT_EQ(e.count, 6u);
    EXPECT_EQ(e.hw.period_left, 94);
    EXPECT_EQ(e.hw.previous_raw, 5u);
    // Bits above the width the register might return do not count.
    bank.counter[0] = 7 | 0xffff000000000000ull;
    pmu_counter_update(&e);
    EXPECT_EQ(e.count, 8u);
}

struct period_case {
    u64 period;
    s64 left;
    s64 programmed;  // the remaining count written as its negative
    int new_period;
};

TEST_F(pmu_counter_test, set_period_table) {
    const period_case cases[] = {
        {1000, 400, 400, 0},       // mid-period: the rest of it
        {1000, 0, 1000, 1},        // exactly at the end: a new period
        {1000, -30, 970, 1},       // overshoot counts into the next one
        {1000, -5000, 1000, 1},    // far behind: start afresh
        {1, 0, 2, 1},              // a period of 1 is programmed as 2
        {~0ull >> 1, 1ll << 60, s64(x86_pmu.max_period), 0},  // capped at the maximum
    };
    for (const auto& c : cases) {
        e.hw.sample_period = c.period;
        e.hw.period_left = c.left;
        EXPECT_EQ(pmu_counter_set_period(&e), c.new_period) << c.period << " " << c.left;
        EXPECT_EQ(e.hw.period_left, c.programmed);
        EXPECT_EQ(bank.counter[0], u64(-c.programmed) & x86_pmu.counter_mask);
        EXPECT_EQ(e.hw.previous_raw, u64(-c.programmed));
        if (c.new_period) {
            EXPECT_EQ(e.hw.last_period, c.period);
        }
    }
}

}  // namespace
}  // namespace kern
