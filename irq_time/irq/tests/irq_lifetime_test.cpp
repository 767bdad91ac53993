// A descriptor freed while a reader still holds it, and the unhandled-interrupt detector
// disabling a stuck line under the line's lock.
#include "irq_time/irq/tests/irq_fixture.h"
#include "sched/rcu/rcu.h"

namespace kern::testing {
namespace {

TEST_F(IrqTest, freed_descriptor_outlives_its_readers) {
    // A reader found the line before it was freed: its memory is not handed out again until the
    // reader is done.
    rcu_reader_enter();
    irq_descriptor* seen = irq_descriptor_of(line);
    irq_descriptor_free(line);
    EXPECT_EQ(irq_descriptor_of(line), nullptr);
    ASSERT_EQ(irq_descriptors_create(line + 1, 1), 0);
    EXPECT_NE(irq_descriptor_of(line + 1), seen);
    EXPECT_EQ(seen->number, line);
    rcu_reader_exit();
    irq_descriptors_free_range(line + 1, 1);
}

irq_descriptor* freed_under_handler;
irq_descriptor* allocated_meanwhile;
void flow_that_sees_its_line_go(u32 irq, irq_descriptor* d) {
    // The line is destroyed (on another CPU) while this CPU runs its flow handler.
    irq_descriptor_free(irq);
    irq_descriptors_create(irq + 1, 1);
    allocated_meanwhile = irq_descriptor_of(irq + 1);
    freed_under_handler = d;
    EXPECT_EQ(d->number, irq);
}

TEST_F(IrqTest, interrupt_dispatch_holds_its_descriptor) {
    chip(&fake_chip, irq_flow_simple);
    d->flow_handler = flow_that_sees_its_line_go;
    {
        irq_guard g;
        EXPECT_EQ(irq_dispatch(line), 0);
    }
    EXPECT_NE(allocated_meanwhile, nullptr);
    EXPECT_NE(allocated_meanwhile, freed_under_handler);
    irq_descriptors_free_range(line + 1, 1);
    EXPECT_EQ(irq_dispatch(line), -einval);
}

// A chip that records whether the line's lock was held when it was disabled.
inline int disables_locked, disables_unlocked;
inline const irq_chip_ops lock_checking_chip = [] {
    irq_chip_ops c = fake_chip;
    c.disable = [](irq_descriptor* x) { (spinlock_is_held(&x->lock) ? disables_locked : disables_unlocked)++; };
    return c;
}();

TEST_F(IrqTest, stuck_line_is_disabled_under_its_lock) {
    struct row {
        u32 unhandled;
        bool disabled;
    } rows[] = {{99900, false}, {99901, true}};
    chip(&lock_checking_chip, irq_flow_level);
    int c = 0;
    ASSERT_EQ(irq_handler_request(line, h_handled, nullptr, 0, "dev", &c), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.unhandled);
        disables_locked = disables_unlocked = 0;
        u32 depth = d->depth;
        for (u32 i = 0; i < 100000; i++) irq_unhandled_note(line, d, i < r.unhandled ? irq_none : irq_handled);
        EXPECT_EQ(d->depth, depth + (r.disabled ? 1 : 0));
        EXPECT_EQ(bool(d->internal_state & irqi_spurious_disabled), r.disabled);
        EXPECT_EQ(irqd_test(d, irqd_disabled), r.disabled);
        EXPECT_EQ(disables_locked, r.disabled ? 1 : 0);
        EXPECT_EQ(disables_unlocked, 0);
        EXPECT_FALSE(spinlock_is_held(&d->lock));
        EXPECT_EQ(d->unhandled, 0u);   // a new window
    }
    irq_handler_release(line, &c);
}

}  // namespace
}  // namespace kern::testing
