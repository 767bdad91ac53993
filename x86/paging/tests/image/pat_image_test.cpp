// Every CPU runs with the same attribute table, so a type chosen by the entry bits means
// the same on all of them.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"
#include "x86/paging/memtype.h"

namespace kern {
namespace {

u64 table_of[max_cpus];
void read_table(void*) { table_of[this_cpu_id()] = msr_read(pat_msr); }

KERN_IMAGE_TEST(attribute_table_is_set_on_every_cpu) {
    irq_enable();
    image_expect_eq(pat_active, 1u);
    image_expect_eq(cross_call_all(read_table, nullptr, true), 0);
    for (int c = 0; c < max_cpus; c++)
        if (cpu_online_word & (1u << c)) image_expect_eq(table_of[c], 0x0007010600070106ull);
    image_expect_eq(cpu_online_word, 0xfu);
}

}  // namespace
}  // namespace kern
