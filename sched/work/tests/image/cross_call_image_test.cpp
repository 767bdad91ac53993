// Cross-CPU calls on four real CPUs: every CPU runs the function once with interrupts off,
// waiting calls return after it ran, and out-of-range targets are refused.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

u32 ran_on[max_cpus];
u32 ran_with_irqs_on;
void note_cpu(void*) {
    __atomic_fetch_add(&ran_on[this_cpu_id()], 1u, __ATOMIC_SEQ_CST);
    if (irqs_enabled()) __atomic_fetch_add(&ran_with_irqs_on, 1u, __ATOMIC_SEQ_CST);
}

KERN_IMAGE_TEST(cross_call_reaches_every_cpu_once) {
    irq_enable();
    image_expect_eq(cpu_online_word, 0xfu);
    for (auto& r : ran_on) r = 0;
    ran_with_irqs_on = 0;
    for (int i = 0; i < 100; i++) image_expect_eq(cross_call_all(note_cpu, nullptr, true), 0);
    for (int c = 0; c < max_cpus; c++) image_expect_eq(ran_on[c], 100u);
    for (int c = 0; c < max_cpus; c++) image_expect_eq(cross_call_one_cpu(c, note_cpu, nullptr, true), 0);
    for (int c = 0; c < max_cpus; c++) image_expect_eq(ran_on[c], 101u);
    image_expect_eq(cross_call_one_cpu(7, note_cpu, nullptr, true), -6);
    // Calls that do not wait: the next use of the same record waits for them.
    for (int i = 0; i < 100; i++) {
        cross_call_many(0xe, note_cpu, nullptr, false);
        cross_call_one_cpu(1 + i % 3, note_cpu, nullptr, false);
    }
    cross_call_many(0xe, note_cpu, nullptr, true);
    cross_call_one_cpu(1, note_cpu, nullptr, true);
    cross_call_one_cpu(2, note_cpu, nullptr, true);
    cross_call_one_cpu(3, note_cpu, nullptr, true);
    image_expect_eq(ran_on[1] + ran_on[2] + ran_on[3], 3 * 101u + 300 + 100 + 3 + 3);
    image_expect_eq(ran_with_irqs_on, 0u);
}

}  // namespace
}  // namespace kern
