// The NMI-safe callback queue: one queueing per pending item, newest first, a callback that
// queues its own item again, the wait for a busy item, and items queued before this CPU's
// local APIC could take the self-interrupt.
#include <gtest/gtest.h>

#include <string>

#include "base/host/hw_fake.h"
#include "irq_time/irq/irq_work.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/i8259.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

int self_interrupts;
std::string ran;

apic_driver_ops counting_driver() {
    apic_driver_ops d = apic_driver_noop;
    d.ipi_to_self = [](u32 vector) {
        if (vector == irq_work_vector) self_interrupts++;
    };
    return d;
}
const apic_driver_ops counting = counting_driver();

nmi_callback_item a, b, again;
int again_runs;
void note_a(nmi_callback_item*) { ran += "a"; }
void note_b(nmi_callback_item*) { ran += "b"; }
void queue_self(nmi_callback_item* item) {
    ran += "r";
    if (++again_runs == 1) {
        EXPECT_EQ(nmi_callback_queue(item), 1);
    }
}

class IrqWorkTest : public ::testing::Test {
protected:
    const apic_driver_ops* saved_ops = apic_ops_ptr;
    u32 saved_edx = boot_cpu_feature_edx;
    void SetUp() override {
        hw_fake_reset();
        apic_ops_ptr = &counting;
        boot_cpu_feature_edx = cpu_feature_apic;
        self_interrupts = 0;
        again_runs = 0;
        ran.clear();
        nmi_callback_init(&a, note_a);
        nmi_callback_init(&b, note_b);
        nmi_callback_init(&again, queue_self);
        irq_work_apic_up();
    }
    void TearDown() override {
        run();
        apic_ops_ptr = saved_ops;
        boot_cpu_feature_edx = saved_edx;
    }
    // As the self-interrupt handler runs it: hard-interrupt context, interrupts off.
    static void run() {
        thread_record* t = current_thread();
        u32 f = irq_save();
        t->nesting_count += hardirq_unit;
        nmi_callback_run();
        t->nesting_count -= hardirq_unit;
        irq_restore(f);
    }
};

TEST_F(IrqWorkTest, queued_once_until_run_newest_first) {
    EXPECT_EQ(nmi_callback_queue(&a), 1);
    EXPECT_EQ(nmi_callback_queue(&a), 0);  // still pending
    EXPECT_EQ(nmi_callback_queue(&b), 1);
    EXPECT_EQ(self_interrupts, 1);  // only the push onto the empty list raises
    run();
    EXPECT_EQ(ran, "ba");
    EXPECT_EQ(a.flags, 0u);
    nmi_callback_sync(&a);  // not busy: returns at once
    EXPECT_EQ(nmi_callback_queue(&a), 1);
    EXPECT_EQ(self_interrupts, 2);
}

TEST_F(IrqWorkTest, callback_may_queue_its_item_again) {
    EXPECT_EQ(nmi_callback_queue(&again), 1);
    run();
    EXPECT_EQ(again.flags, nmi_callback_pending | nmi_callback_busy);  // the second queueing stands
    run();
    EXPECT_EQ(ran, "rr");
    EXPECT_EQ(again.flags, 0u);
}

TEST_F(IrqWorkTest, items_queued_before_the_apic_came_up_are_raised_then) {
    __atomic_store_n(&this_cpu(irq_work_apic_ready), u8(0), __ATOMIC_SEQ_CST);
    EXPECT_EQ(nmi_callback_queue(&a), 1);
    EXPECT_EQ(nmi_callback_queue(&b), 1);
    EXPECT_EQ(self_interrupts, 0);
    irq_work_apic_up();
    EXPECT_EQ(self_interrupts, 1);
    run();
    EXPECT_EQ(ran, "ba");
    // Nothing pending: coming up again raises nothing.
    irq_work_apic_up();
    EXPECT_EQ(self_interrupts, 1);
}

}  // namespace
}  // namespace kern
