// Dispatch onto the per-CPU hard-interrupt stack and the architecture statistics listing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/lock_text.h"
#include "core/process/task_record.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/irq/irq_descriptor.h"
#include "memory/host/testing/fake_node.h"
#include "x86/entry/irq_stack.h"
#include "x86/cpu/idle.h"
#include "x86/entry/irq_stat.h"
#include "sched/waits/notifier.h"

namespace kern {
namespace {

// Both are written by recording_flow while a dispatch is running. Comparing seen_thread with
// this_cpu(irq_stack_base) tells which stack the handler ran on. SetUp clears only seen_thread, so
// seen_count means something only after a dispatch in the same test.
thread_record* seen_thread;
s32 seen_count;
void recording_flow(u32, irq_descriptor*) {
    seen_thread = current_thread();
    seen_count = current_thread()->nesting_count;
}

class IrqStackTest : public fake_slab_test {
protected:
    static constexpr u32 line = 9;
    irq_descriptor* d = nullptr;
    void SetUp() override {
        fake_slab_test::SetUp();
        irq_stacks_setup(0);
        // A failed assertion leaves SetUp here, before d is looked up and dereferenced.
        ASSERT_EQ(irq_descriptors_create(line, 1), 0);
        d = irq_descriptor_of(line);
        d->flow_handler = recording_flow;
        seen_thread = nullptr;
    }
    void TearDown() override {
        irq_descriptor_free(line);
        irq_descriptors_free_range(line, 1);
    }
};

TEST_F(IrqStackTest, kernel_interrupt_moves_to_irq_stack) {
    register_frame f = {};
    // The low two bits of cs give the privilege level: 0x60 & 3 is 0, kernel mode, while 0x73 & 3
    // in the next test is 3, user mode.
    f.cs = 0x60;
    thread_record* cur = current_thread();
    // A nonzero value outside preempt_mask, so it survives the masking below and shows that the
    // count was copied to the other stack's record.
    cur->nesting_count = 0x10000;
    EXPECT_EQ(irq_dispatch_on_irq_stack(line, &f), 1);
    thread_record* hard = this_cpu(irq_stack_base);
    EXPECT_EQ(seen_thread, hard);
    // The interrupted thread's depths carried over; the descriptor's read section may add a
    // preemption unit of its own.
    EXPECT_EQ(seen_count & ~preempt_mask, 0x10000);
    // The stack walker crosses back to the interrupted thread's stack through this pointer, so the
    // switch has to fill it in.
    EXPECT_NE(hard->interrupted_stack_ptr, 0u);
    EXPECT_EQ(current_thread(), cur);  // back on the thread's stack
    cur->nesting_count = 0;
}

TEST_F(IrqStackTest, user_interrupt_and_nested_interrupt_stay) {
    register_frame f = {};
    f.cs = 0x73;
    thread_record* cur = current_thread();
    EXPECT_EQ(irq_dispatch_on_irq_stack(line, &f), 1);
    EXPECT_EQ(seen_thread, cur);
    // Already on the interrupt stack: no second switch.
    thread_record* saved = host_current_thread;
    // Poses as code already running on the interrupt stack. The frame is then given a kernel cs,
    // so user mode is no longer the reason for staying.
    host_current_thread = this_cpu(irq_stack_base);
    f.cs = 0x60;
    EXPECT_EQ(irq_dispatch_on_irq_stack(line, &f), 1);
    EXPECT_EQ(seen_thread, this_cpu(irq_stack_base));
    host_current_thread = saved;
}

TEST_F(IrqStackTest, number_without_descriptor) {
    register_frame f = {};
    // SetUp created one descriptor, at 9, so 10 is the first number past it. A result of 0 means
    // nothing was handled, and the null seen_thread confirms that no flow handler ran.
    EXPECT_EQ(irq_dispatch_on_irq_stack(line + 1, &f), 0);
    EXPECT_EQ(irq_dispatch_on_irq_stack(100000, &f), 0);
    EXPECT_EQ(seen_thread, nullptr);
}

TEST(IrqStack, nearly_full_below_1024_free_bytes) {
    // A multiple of 8192, so an address's offset in the stack is its low 13 bits. The thread
    // record occupies the bottom, so free space is that offset less sizeof(thread_record): 1023 is
    // nearly full, 1024 is not.
    constexpr uptr base = 0x10000;
    EXPECT_TRUE(irq_stack_nearly_full(base + sizeof(thread_record) + 1023));
    EXPECT_FALSE(irq_stack_nearly_full(base + sizeof(thread_record) + 1024));
    EXPECT_FALSE(irq_stack_nearly_full(base + 8191));
}

std::string listing;
// Appends to listing, so a test clears it before each show. Text beyond 255 characters is cut, yet
// the result is still the full formatted length, as with vsnprintf.
int print_to(void*, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    listing += buf;
    return n;
}

TEST(IrqStats, platform_ipi_only_with_callback) {
    irq_stat_record saved = this_cpu(irq_stat);
    // The machine-check lines are in the sum too: earlier tests may have counted there.
    u32 saved_mce = this_cpu(machine_check_event_count), saved_mcp = this_cpu(machine_check_poll_count);
    this_cpu(irq_stat) = {};
    this_cpu(machine_check_event_count) = this_cpu(machine_check_poll_count) = 0;
    // Three different counts make the sum show which were included: 3 + 7 = 10 without a callback,
    // 3 + 5 + 7 = 15 with one.
    this_cpu(irq_stat).nmi_count = 3;
    this_cpu(irq_stat).platform_ipis = 5;
    this_cpu(irq_stat).tlb_flush_ipis = 7;
    irq_stats_printer out = {nullptr, print_to};
    listing.clear();
    irq_stats_arch_show(&out, 4);
    EXPECT_EQ(listing.find("PLT"), std::string::npos);
    EXPECT_NE(listing.find(" NMI:         3 "), std::string::npos);
    EXPECT_EQ(irq_stats_arch_cpu_sum(0), 10u);
    platform_ipi_callback = [] {};
    listing.clear();
    irq_stats_arch_show(&out, 4);
    EXPECT_NE(listing.find(" PLT:         5 "), std::string::npos);
    EXPECT_EQ(irq_stats_arch_cpu_sum(0), 15u);
    register_frame f = {};
    platform_ipi_handler(&f);
    EXPECT_EQ(this_cpu(irq_stat).platform_ipis, 6u);
    platform_ipi_callback = nullptr;
    // The first counter is widened before the addition, so the expected sum cannot wrap at 32
    // bits.
    EXPECT_EQ(irq_stats_arch_global_sum(), u64(irq_error_count) + irq_misrouted_count);
    this_cpu(irq_stat) = saved;
    this_cpu(machine_check_event_count) = saved_mce;
    this_cpu(machine_check_poll_count) = saved_mcp;
}

TEST(ProfilingSample, lock_routines_charge_their_caller) {
    static const char lock_code[16] = {};
    code_range saved = lock_text_range;
    // Makes a local array count as the lock routines' code, so the cases can place ip inside or
    // outside the range at will. The range is global and is put back at the end.
    lock_text_range = {lock_code, lock_code + sizeof lock_code};
    u32 chain[2] = {0, 0xc1000123};  // saved frame pointer, return address
    const struct {
        const char* what;
        u32 cs, ip;
        u32 expect;
    } cases[] = {
        {"kernel, in the lock routines", 0x60, u32(uptr(lock_code + 4)), 0xc1000123},
        {"kernel, elsewhere", 0x60, 0xc1000500, 0xc1000500},
        {"user, ip inside the lock range", 0x73, u32(uptr(lock_code + 4)), u32(uptr(lock_code + 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        register_frame f = {};
        f.cs = c.cs;
        f.ip = c.ip;
        // Points at chain[0], so the return address lies one word above, as in a real frame. A
        // kernel ip at lock_code + 4 is therefore charged to 0xc1000123; the user case keeps the
        // same ip unchanged.
        f.bp = u32(uptr(chain));
        EXPECT_EQ(profiling_sample_pc(&f), c.expect);
    }
    lock_text_range = saved;
}

clock_event_unit* forwarded;
void forward_seen(clock_event_unit* u) { forwarded = u; }

TEST(TimerForward, runs_the_global_device_handler) {
    clock_event_unit unit = {};
    unit.event_handler = forward_seen;
    global_clock_event_ptr = &unit;
    EXPECT_EQ(timer_interrupt_forward(0, nullptr), 1);
    EXPECT_EQ(forwarded, &unit);
    // Drops the pointer to the local unit before it goes out of scope, and covers the case of no
    // global device, where the interrupt still counts as handled.
    global_clock_event_ptr = nullptr;
    EXPECT_EQ(timer_interrupt_forward(0, nullptr), 1);
}

std::vector<u32> idle_events;
TEST(IdleExit, interrupt_ends_the_idle_tasks_idleness_once) {
    task_record idle = {}, other = {};
    // The id is the only difference between the two records; the one left at zero is taken for the
    // idle task.
    other.id_number = 7;
    task_record* saved = this_cpu(running_task);
    notify_block watcher = {.callback = [](notify_block*, unsigned long e, void* data) {
                                EXPECT_EQ(data, nullptr);
                                idle_events.push_back(u32(e));
                                return 0;
                            },
                            .next = nullptr, .priority = 0};
    ASSERT_EQ(idle_notifier_add(&watcher), 0);
    this_cpu(running_task) = &other;
    this_cpu(cpu_idle_flag) = 1;
    idle_exit_on_irq();  // not the idle task: nothing
    EXPECT_EQ(this_cpu(cpu_idle_flag), 1);
    // With the flag still 1, the first call clears it and sends idle_event_end; the second finds
    // it 0 and sends nothing, hence exactly one recorded event.
    this_cpu(running_task) = &idle;
    idle_exit_on_irq();
    idle_exit_on_irq();  // already awake: no second notice
    EXPECT_EQ(this_cpu(cpu_idle_flag), 0);
    EXPECT_EQ(idle_events, std::vector<u32>{idle_event_end});
    this_cpu(running_task) = &other;
    // The watcher lives on this test's stack, so it must leave the chain before the test returns.
    ASSERT_EQ(idle_notifier_remove(&watcher), 0);
    this_cpu(cpu_idle_flag) = 1;
    idle_exit_mark();  // removed: no longer told
    EXPECT_EQ(idle_events.size(), 1u);
    this_cpu(running_task) = saved;
}

}  // namespace
}  // namespace kern
