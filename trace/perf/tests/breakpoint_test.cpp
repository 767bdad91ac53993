// Breakpoint events: the slot accounting (CPU-bound plus any one task's breakpoints fit into
// four slots), the attribute checks of the open call, the DR7 their slots give when the task
// runs, and a debug status routed to the event of the slot that hit.
#include <gtest/gtest.h>

#include "core/signals/signal.h"
#include "vfs/files/file_open.h"
#include "trace/perf/tests/breakpoint_fixture.h"
#include "sched/core/run_queue.h"
#include "x86/entry/traps.h"

namespace kern {
namespace {

class breakpoint_slots : public breakpoint_test {
protected:
    pmc_event records[32] = {};
    int used = 0;
    pmc_event* make(int cpu, task_record* target) {
        EXPECT_LT(used, 32);
        pmc_event* e = &records[used++];
        *e = {};
        list_init(&e->hw.bp_link);
        e->attr.breakpoint_kind = bp_kind_write;
        e->cpu = cpu;
        e->target = target;
        return e;
    }
    void histogram_is(int cpu, s32 pinned, std::initializer_list<s32> want) {
        s32 p, h[bp_slot_count];
        breakpoint_slots_view(cpu, &p, h);
        EXPECT_EQ(p, pinned) << "cpu " << cpu;
        int i = 0;
        for (s32 w : want) {
            EXPECT_EQ(h[i], w) << "cpu " << cpu << " entry " << i;
            i++;
        }
    }
};

// Pinned CPU breakpoints first, then one task's breakpoints until one is refused: how many
// fit, as each CPU's pinned count plus that task's count there stays within four.
TEST_F(breakpoint_slots, cpu_pinned_plus_one_tasks_up_to_four) {
    struct row {
        const char* what;
        int pinned_cpu, pinned_count;
        int task_cpu;
        int fit;
    } rows[] = {
        {"no pinned, task on any CPU", -1, 0, -1, 4},
        {"one pinned on CPU 1, task on any CPU", 1, 1, -1, 3},
        {"one pinned on CPU 1, task bound to CPU 0", 1, 1, 0, 4},
        {"one pinned on CPU 1, task bound to CPU 1", 1, 1, 1, 3},
        {"two pinned on CPU 2, task on any CPU", 2, 2, -1, 2},
        {"four pinned on CPU 3, task bound to CPU 3", 3, 4, 3, 0},
    };
    task_record* task = child();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        used = 0;
        for (int i = 0; i < r.pinned_count; i++) ASSERT_EQ(breakpoint_slot_reserve(make(r.pinned_cpu, nullptr)), 0);
        int first_task = used;
        for (int i = 0; i < r.fit; i++) ASSERT_EQ(breakpoint_slot_reserve(make(r.task_cpu, task)), 0) << i;
        EXPECT_EQ(breakpoint_slot_reserve(make(r.task_cpu, task)), -28);
        used--;  // the refused one holds nothing
        // The task's count sits in one histogram entry of each CPU it may run on.
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            bool runs = r.task_cpu < 0 || r.task_cpu == cpu;
            s32 pinned = cpu == r.pinned_cpu ? r.pinned_count : 0;
            s32 h[4] = {};
            if (runs && r.fit) h[r.fit - 1] = 1;
            histogram_is(cpu, pinned, {h[0], h[1], h[2], h[3]});
        }
        // Released in any order, everything goes back.
        for (int i = used - 1; i >= first_task; i -= 2) breakpoint_slot_release(&records[i]);
        for (int i = used - 2; i >= first_task; i -= 2) breakpoint_slot_release(&records[i]);
        for (int i = 0; i < first_task; i++) breakpoint_slot_release(&records[i]);
        for (int cpu = 0; cpu < max_cpus; cpu++) histogram_is(cpu, 0, {0, 0, 0, 0});
    }
}

// The other way round: a task with four breakpoints leaves no room for a CPU-bound one where
// it may run; a second task has its own four; kinds 0 and 7 are refused before any counting.
TEST_F(breakpoint_slots, a_full_task_blocks_cpu_breakpoints_where_it_runs) {
    task_record* a = child();
    task_record* b = child();
    for (int i = 0; i < 4; i++) ASSERT_EQ(breakpoint_slot_reserve(make(0, a)), 0);
    EXPECT_EQ(breakpoint_slot_reserve(make(0, nullptr)), -28);
    used--;
    pmc_event* other_cpu = make(1, nullptr);
    EXPECT_EQ(breakpoint_slot_reserve(other_cpu), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(breakpoint_slot_reserve(make(-1, b)), 0);
    EXPECT_EQ(breakpoint_slot_reserve(make(-1, b)), -28);  // CPU 1's pinned one plus three
    used--;
    // A task's breakpoints bound to different CPUs count on their own CPU only.
    task_record* c = child();
    for (int cpu : {2, 3})
        for (int i = 0; i < 4; i++) ASSERT_EQ(breakpoint_slot_reserve(make(cpu, c)), 0) << cpu << " " << i;
    histogram_is(0, 0, {0, 0, 1, 1});
    histogram_is(1, 1, {0, 0, 1, 0});
    histogram_is(2, 0, {0, 0, 1, 1});
    for (u32 kind : {0u, 7u}) {
        pmc_event* e = make(-1, a);
        e->attr.breakpoint_kind = kind;
        EXPECT_EQ(breakpoint_slot_reserve(e), -22);
        used--;
    }
    // One of a's goes: a CPU-bound one fits on CPU 0 again.
    breakpoint_slot_release(&records[3]);
    pmc_event* cpu0 = make(0, nullptr);
    EXPECT_EQ(breakpoint_slot_reserve(cpu0), 0);
    EXPECT_EQ(breakpoint_slot_reserve_nowait(make(0, nullptr)), -28);
    used--;
    EXPECT_EQ(breakpoint_slot_release_nowait(cpu0), 0);
    for (int i = 0; i < used; i++)
        if (&records[i] != cpu0 && i != 3) breakpoint_slot_release(&records[i]);
}

// The open call's checks, each refusal leaving no slot behind.
TEST_F(breakpoint_test, attribute_checks) {
    struct row {
        const char* what;
        u32 kind;
        u64 address, length;
        u64 flags, sample;
        bool privileged;
        int result;  // 0: an event
    } rows[] = {
        {"4-byte write, aligned", bp_kind_write, 0x1000, 4, 0, 0, false, 0},
        {"1-byte write, odd", bp_kind_write, 0x1001, 1, 0, 0, false, 0},
        {"2-byte read-write, even", bp_kind_read_write, 0x1002, 2, 0, 0, false, 0},
        {"execute, length 4, any address", bp_kind_execute, 0x1003, 4, 0, 0, false, 0},
        {"4-byte write, not aligned", bp_kind_write, 0x1002, 4, 0, 0, false, -22},
        {"2-byte write, odd", bp_kind_write, 0x1001, 2, 0, 0, false, -22},
        {"length 8", bp_kind_read_write, 0x1000, 8, 0, 0, false, -22},
        {"length 3", bp_kind_write, 0x1000, 3, 0, 0, false, -22},
        {"read alone", bp_kind_read, 0x1000, 1, 0, 0, false, -22},
        {"execute, length 1", bp_kind_execute, 0x1000, 1, 0, 0, false, -22},
        {"kind 0", 0, 0x1000, 1, 0, 0, false, -22},
        {"kind 7", 7, 0x1000, 1, 0, 0, false, -22},
        {"address past 32 bits", bp_kind_write, 0x100001000ull, 1, 0, 0, true, -22},
        {"branch samples", bp_kind_write, 0x1000, 1, 0, sample_branches, false, -95},
        {"last user word", bp_kind_write, 0xbffffffc, 4, 0, 0, false, 0},
        {"kernel address, unprivileged", bp_kind_write, 0xc0000000, 1, 0, 0, false, -1},
        {"execute reaching the kernel's half, unprivileged", bp_kind_execute, 0xbffffffe, 4, 0, 0, false, -1},
        {"kernel address, privileged", bp_kind_write, 0xc0001000, 4, 0, 0, true, 0},
        {"kernel address, kernel left out", bp_kind_write, 0xc0001000, 4, pmc_skip_kernel, 0, true, -22},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        become(r.privileged ? 0 : 1000, r.privileged ? 0 : 1000, r.privileged);
        pmc_attributes* a = bp_attr(r.kind, r.address, r.length);
        a->flags = r.flags;
        a->sample_content = r.sample;
        a->branch_filter = r.sample ? branch_user | 0x8 : 0;
        int fd = open(a);
        become(0, 0, true);
        if (r.result) {
            EXPECT_EQ(fd, r.result);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(histogram_sum(0), 1);
            EXPECT_EQ(close_call(fd), 0);
            rcu_callbacks_run();
        }
        for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(histogram_sum(cpu), 0);
    }
}

// A debugger's wide breakpoint: one pinned event on each online CPU, refused (with nothing
// left) to a caller who may not watch a CPU.
TEST_F(breakpoint_test, wide_breakpoints_take_a_slot_on_every_online_cpu) {
    pmc_attributes a{};
    a.kind = pmc_kind_breakpoint;
    a.record_size = pmc_attr_size;
    a.flags = pmc_must_run;
    a.breakpoint_kind = bp_kind_write;
    a.breakpoint_address_or_selector1 = 0x6000;
    a.breakpoint_length_or_selector2 = 4;
    pmc_event** set = breakpoint_register_wide(&a, nullptr, nullptr);
    ASSERT_FALSE(is_err(set));
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        EXPECT_EQ(set[cpu] != nullptr, cpu_is_online(cpu)) << "cpu " << cpu;
        EXPECT_EQ(histogram_sum(cpu), cpu_is_online(cpu) ? 1 : 0) << "cpu " << cpu;
    }
    breakpoint_unregister_wide(set);
    rcu_callbacks_run();
    for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(histogram_sum(cpu), 0);
    become(1000, 1000, false);
    EXPECT_EQ(ptr_err(breakpoint_register_wide(&a, nullptr, nullptr)), -13);
    become(0, 0, true);
    for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(histogram_sum(cpu), 0);
}

// Four events of the running task fill the four slots: each slot's nibble is its length and
// access codes, with its global enable and the exact bit; another task runs with none.
TEST_F(breakpoint_test, slots_give_dr7_while_the_task_runs) {
    struct row {
        u32 kind;
        u64 address, length;
    } rows[] = {
        {bp_kind_write, 0x2001, 1},       // nibble 0x1
        {bp_kind_read_write, 0x2002, 2},  // 0x7
        {bp_kind_write, 0x2004, 4},       // 0xd
        {bp_kind_execute, 0x8048000, 4},  // 0x0
    };
    for (const row& r : rows) ASSERT_GE(open(bp_attr(r.kind, r.address, r.length)), 0);
    pmc_attributes* fifth = bp_attr(bp_kind_write, 0x3000, 4);
    EXPECT_EQ(open(fifth), -28);
    task_record* other = child();
    switch_to(self, other);
    EXPECT_EQ(hw_fake().dr[7], dr7_exact);
    switch_to(other, self);
    EXPECT_EQ(hw_fake().dr[7], 0x0d7102aau);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(hw_fake().dr[i], u32(rows[i].address)) << "DR" << i;
    switch_to(self, other);
    EXPECT_EQ(hw_fake().dr[7], dr7_exact);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(hw_breakpoint_slot_event(i), nullptr);
}

int forced_signals;
void count_forced(int, const signal_info_record*, task_record*) { forced_signals++; }

// The trap reads DR6 and counts one hit on the event of each slot whose bit is set, none on
// the others, and sends no SIGTRAP for a program's own events; an event that leaves out the
// kernel does not count a hit from a kernel frame (a user copy).
TEST_F(breakpoint_test, debug_status_reaches_the_event_of_its_slot) {
    int plain = -1, skip = -1;
    for (u32 i = 0; i < 2; i++) ASSERT_GE(open(bp_attr(bp_kind_write, 0x4000 + 4 * i, 4)), 0);
    ASSERT_GE(plain = open(bp_attr(bp_kind_write, 0x4010, 4)), 0);
    pmc_attributes* kernel_out = bp_attr(bp_kind_write, 0x4100, 4);
    kernel_out->flags = pmc_skip_kernel;
    ASSERT_GE(skip = open(kernel_out), 0);
    task_record* other = child();
    switch_to(self, other);
    switch_to(other, self);
    u32 plain_slot = 4, skip_slot = 4;
    for (u32 i = 0; i < 4; i++) {
        if (hw_breakpoint_slot_event(i) == event_of(plain)) plain_slot = i;
        if (hw_breakpoint_slot_event(i) == event_of(skip)) skip_slot = i;
    }
    ASSERT_LT(plain_slot, 4u);
    ASSERT_LT(skip_slot, 4u);
    forced_signals = 0;
    signal_force_observer = count_forced;
    register_frame user{};
    user.cs = 0x73;
    user.flags = 0x202;
    register_frame kernel{};
    kernel.cs = 0x60;
    struct hit {
        u32 slot;
        register_frame* frame;
    } hits[] = {{plain_slot, &user}, {plain_slot, &user}, {plain_slot, &kernel}, {skip_slot, &user},
                {skip_slot, &kernel}};
    for (const hit& h : hits) {
        // Reserved DR6 bits read as ones.
        hw_fake().dr[6] = 0xffff0ff0u | (1u << h.slot);
        irq_disable();
        trap_debug(h.frame, 0);
        irq_enable();
        EXPECT_EQ(hw_fake().dr[6], 0u) << "the trap clears the status";
    }
    for (u32 i = 0; i < 4; i++) {
        u64 want = i == plain_slot ? 3 : i == skip_slot ? 1 : 0;
        EXPECT_EQ(event_count_read(hw_breakpoint_slot_event(i)), want) << "slot " << i;
    }
    EXPECT_EQ(forced_signals, 0);
    EXPECT_EQ(self->arch.debug_status & dr6_hit_mask, 0u);
    signal_force_observer = nullptr;
}

struct handed {
    int calls;
    u64 address;
    register_frame* frame;
    void* context;
} handed_to;
void record_overflow(pmc_event* e, void* sample, register_frame* frame) {
    handed_to.calls++;
    handed_to.address = sample ? static_cast<pmc_sample_data*>(sample)->address : 0;
    handed_to.frame = frame;
    handed_to.context = e->handler_context;
}

// A kernel user of a breakpoint with period 1: each hit is an overflow handed to its handler
// with the breakpoint's address as the sample's; a stopped breakpoint takes no hit.
TEST_F(breakpoint_test, hits_overflow_to_the_handler_with_the_address) {
    pmc_attributes a{};
    a.kind = pmc_kind_breakpoint;
    a.record_size = pmc_attr_size;
    a.period_or_frequency = 1;
    a.breakpoint_kind = bp_kind_read_write;
    a.breakpoint_address_or_selector1 = 0x7002;
    a.breakpoint_length_or_selector2 = 2;
    int context = 0;
    pmc_event* e = breakpoint_register_user(&a, record_overflow, &context, self);
    ASSERT_FALSE(is_err(e));
    task_record* other = child();
    switch_to(self, other);
    switch_to(other, self);
    ASSERT_EQ(hw_breakpoint_slot_event(0), e);
    register_frame user{};
    user.cs = 0x73;
    handed_to = {};
    for (bool stopped : {false, true, false}) {
        if (stopped) e->unit->stop(e, 0);
        hw_fake().dr[6] = 1;
        irq_disable();
        trap_debug(&user, 0);
        irq_enable();
        if (stopped) e->unit->start(e, 0);
    }
    EXPECT_EQ(handed_to.calls, 2);
    EXPECT_EQ(handed_to.address, 0x7002u);
    EXPECT_EQ(handed_to.frame, &user);
    EXPECT_EQ(handed_to.context, &context);
    EXPECT_EQ(event_count_read(e), 2u);
    breakpoint_unregister(e);
    breakpoint_unregister(nullptr);
    EXPECT_EQ(hw_breakpoint_slot_event(0), nullptr);
}

}  // namespace
}  // namespace kern
