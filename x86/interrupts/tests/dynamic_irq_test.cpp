// Dynamic interrupt numbers: taken only where no one reserved a number, and given back whole.
#include <gtest/gtest.h>

#include "irq_time/irq/irq_descriptor.h"
#include "memory/host/testing/fake_node.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/ioapic.h"

namespace kern {
namespace {

class DynamicIrq : public fake_slab_test {
protected:
    u32 saved_online = 1, saved_first = 0;
    const apic_driver_ops* saved_ops = nullptr;
    void SetUp() override {
        fake_slab_test::SetUp();
        saved_online = cpu_online_word;
        saved_first = first_dynamic_irq;
        saved_ops = apic_ops_ptr;
        cpu_online_word = 0x1;
        apic_ops_ptr = &apic_driver_physical;
        for (int c = 0; c < max_cpus; c++)
            for (auto& e : per_cpu(vector_to_irq_map, c).irq) e = -1;
        first_dynamic_irq = 40;
    }
    void TearDown() override {
        first_dynamic_irq = saved_first;
        apic_ops_ptr = saved_ops;
        cpu_online_word = saved_online;
        fake_slab_test::TearDown();
    }
};

TEST_F(DynamicIrq, SkipsReservedNumbersAndFreesItsOwn) {
    ASSERT_EQ(irq_numbers_reserve(40, 2), 0);   // a driver's block
    int irq = dynamic_irq_create(0, -1);
    EXPECT_EQ(irq, 42);
    ASSERT_NE(irq_descriptor_of(42), nullptr);
    EXPECT_EQ(irq_numbers_reserve(42, 1), -eexist);   // the created number is taken
    EXPECT_EQ(irq_descriptor_of(42)->status & irqs_no_request, 0u);

    dynamic_irq_destroy(42);
    EXPECT_EQ(irq_descriptor_of(42), nullptr);
    EXPECT_EQ(irq_numbers_reserve(42, 1), 0);   // given back
    EXPECT_EQ(dynamic_irq_create(41, -1), 43);
    dynamic_irq_destroy(43);
    irq_descriptors_free_range(40, 3);
}

}  // namespace
}  // namespace kern
