/*
 * Checks how a single count holds nested preemption disables and interrupt contexts side by side.
 * Each kind of context adds its own unit, and the predicates tell them apart from the sum. The
 * tests share the count, so each takes out what it put in and leaves zero for the next.
 */
#include <gtest/gtest.h>

#include "base/preempt.h"

namespace kern {
namespace {

TEST(preempt, nesting_and_context_tests) {
    ASSERT_EQ(preempt_count(), 0);
    EXPECT_TRUE(preemptible());
    preempt_disable();
    preempt_disable();
    EXPECT_EQ(preempt_count(), 2);
    EXPECT_FALSE(preemptible());
    EXPECT_FALSE(in_interrupt());
    preempt_enable();
    preempt_enable();
    EXPECT_EQ(preempt_count(), 0);

    // Which test sees which depth.
    struct {
        s32 units;
        bool interrupt, hardirq, soft_irq, nmi;
    } cases[] = {
        {preempt_unit, false, false, false, false},
        {softirq_disable_unit, true, false, true, false},
        {softirq_unit, true, false, true, false},
        {hardirq_unit, true, true, false, false},
        {nmi_unit + hardirq_unit, true, true, false, true},
        {preempt_active, false, false, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.units);
        preempt_add(c.units);
        // Exact equality holds only because the count was zero before, so every row must be undone
        // before the next.
        EXPECT_EQ(preempt_count(), c.units);
        EXPECT_EQ(in_interrupt(), c.interrupt);
        EXPECT_EQ(in_hardirq(), c.hardirq);
        EXPECT_EQ(in_softirq(), c.soft_irq);
        EXPECT_EQ(in_nmi(), c.nmi);
        preempt_sub(c.units);
    }
    EXPECT_EQ(preempt_count(), 0);
}

TEST(preempt, entry_through_preemption_does_not_block_preemption) {
    preempt_add(preempt_active);
    // preempt_active makes the count nonzero, yet preemptible() stays true, so that unit has to be
    // left out of its test.
    EXPECT_TRUE(preemptible());
    preempt_sub(preempt_active);
}

TEST(preempt, bh_disable_nests_and_enables_in_order) {
    local_bh_disable();
    local_bh_disable();
    EXPECT_EQ(preempt_count(), 2 * softirq_disable_unit);
    EXPECT_TRUE(in_softirq());
    local_bh_enable();
    // One of two levels remains, so the first enable must not end the softirq-disabled state.
    EXPECT_TRUE(in_softirq());
    local_bh_enable();
    EXPECT_FALSE(in_softirq());
    EXPECT_EQ(preempt_count(), 0);
}

}  // namespace
}  // namespace kern
