// A tracer's view of a stopped task's registers: the breakpoint encodings and the per-CPU slots
// on the fake debug registers, the user-area words, selectors and flags, and DR7 writes that
// roll back when a slot cannot take its setting.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "core/signals/trace.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab_debug.h"
#include "trace/breakpoint.h"
#include "trace/perf/tests/breakpoint_fixture.h"
#include "core/signals/signal.h"
#include "x86/entry/traps.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/register_sets.h"
#include "x86/task/thread_copy.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

TEST(hw_breakpoint, conversions_both_ways) {
    struct row {
        u32 address, type;
        u64 length;
        int result;
        u8 len_code, type_code;
    } rows[] = {
        {0x1001, breakpoint_generic_write, 1, 0, bp_len_1, bp_type_write},
        {0x1002, breakpoint_generic_write, 2, 0, bp_len_2, bp_type_write},
        {0x1001, breakpoint_generic_write, 2, -einval, 0, 0},          // odd address
        {0x1004, breakpoint_generic_read_write, 4, 0, bp_len_4, bp_type_read_write},
        {0x1002, breakpoint_generic_read_write, 4, -einval, 0, 0},
        {0x1003, breakpoint_generic_execute, 4, 0, bp_len_1, bp_type_execute},
        {0x1000, breakpoint_generic_execute, 1, -einval, 0, 0},        // execute needs length 4
        {0x1000, 1, 4, -einval, 0, 0},                                  // a read-only watch
        {0x1000, breakpoint_generic_write, 8, -einval, 0, 0},
    };
    for (const row& r : rows) {
        hw_breakpoint_arch_info info{};
        ASSERT_EQ(hw_breakpoint_attr_convert(r.address, r.type, r.length, &info), r.result) << std::hex << r.address;
        if (r.result) continue;
        EXPECT_EQ(info.length, r.len_code);
        EXPECT_EQ(info.type, r.type_code);
        u32 len = 0, type = 0;
        ASSERT_EQ(breakpoint_generic_fields(info.length, info.type, &len, &type), 0);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(len, u32(r.length));
    }
    u32 len, type;
    EXPECT_EQ(breakpoint_generic_fields(bp_len_2, bp_type_execute, &len, &type), -einval);
    EXPECT_EQ(breakpoint_generic_fields(bp_len_1, 0x82, &len, &type), -einval);
    // DR7: a slot's nibble and global enable, and the exact bit.
    EXPECT_EQ(dr7_encode(1, bp_len_4, bp_type_write), 0xd00208u);
    u8 l, t;
    EXPECT_EQ(dr7_decode(0xd00004, 1, &l, &t), 1u);
    EXPECT_EQ(l, bp_len_4);
    EXPECT_EQ(t, bp_type_write);
    // Any byte in the kernel's half makes a range the kernel's.
    EXPECT_FALSE(hw_breakpoint_range_touches_kernel(0xbffffffc, 4));
    EXPECT_TRUE(hw_breakpoint_range_touches_kernel(0xbfffffff, 2));
    EXPECT_TRUE(hw_breakpoint_range_touches_kernel(0xc0000000, 1));
}

TEST(hw_breakpoint, slots_on_the_fake_registers) {
    hw_fake_reset();
    static pmc_event e[5] = {};
    for (u32 i = 0; i < 5; i++) e[i].hw.bp_info = {0x1000 + 4 * i, bp_len_4, bp_type_write};
    for (u32 i = 0; i < 4; i++) ASSERT_EQ(hw_breakpoint_slot_install(&e[i]), 0);
    EXPECT_EQ(hw_fake().dr[2], 0x1008u);
    EXPECT_EQ(hw_breakpoint_slot_install(&e[4]), -ebusy);   // warns once
    EXPECT_EQ(hw_breakpoint_slot_install(&e[4]), -ebusy);
    hw_breakpoint_slot_uninstall(&e[1]);
    hw_breakpoint_slot_uninstall(&e[2]);
    hw_breakpoint_slot_uninstall(&e[3]);
    // The other slot's bits and the exact bit stay.
    EXPECT_EQ(hw_fake().dr[7], dr7_encode(0, bp_len_4, bp_type_write));
    EXPECT_EQ(hw_breakpoint_slot_event(0), &e[0]);
    EXPECT_EQ(hw_breakpoint_slot_event(1), nullptr);
    hw_breakpoint_slot_uninstall(&e[0]);
    EXPECT_EQ(hw_fake().dr[7], dr7_exact);
}

class trace_registers : public fake_slab_test {
protected:
    struct alignas(8192) stack_block {
        u8 bytes[8192];
    };
    static inline stack_block traced_stack;
    task_record t{};
    register_frame* f = nullptr;

    void SetUp() override {
        fake_slab_test::SetUp();
        hw_fake_reset();
        memset(&traced_stack, 0, sizeof traced_stack);
        t.stack = reinterpret_cast<thread_record*>(&traced_stack);
        t.breakpoint_use_count = 1;
        f = task_user_frame(&t);
        *f = {};
        f->cs = 0x73;
        f->ss = f->ds = 0x7b;
        f->flags = 0x202;
        f->ip = 0x8048000;
    }
    void TearDown() override {
        thread_tracer_breakpoints_release(&t);
        fake_slab_test::TearDown();
    }
    u32 read(u32 off) {
        u32 v = 0xdeadbeef;
        EXPECT_EQ(user_area_read(&t, off, &v), 0) << std::hex << off;
        return v;
    }
};

TEST_F(trace_registers, user_area_offsets_selectors_and_flags) {
    EXPECT_EQ(read(offsetof(register_frame, ip)), 0x8048000u);
    EXPECT_EQ(read(0x44), 0u);
    EXPECT_EQ(read(0xf8), 0u);
    u32 v;
    for (u32 off : {2u, 0x11cu, 0x200u}) EXPECT_EQ(user_area_read(&t, off, &v), -eio) << off;
    EXPECT_EQ(user_area_write(&t, 0x44, 1), -eio);
    EXPECT_EQ(user_area_write(&t, 0xfc + 16, 0), -eio);   // DR4, DR5
    EXPECT_EQ(user_area_write(&t, 0xfc + 20, 0), -eio);
    struct row {
        u32 offset, value;
        int result;
    } selectors[] = {
        {offsetof(register_frame, cs), 0x10, -eio},   // privilege 0
        {offsetof(register_frame, cs), 0, -eio},
        {offsetof(register_frame, ss), 0, -eio},
        {offsetof(register_frame, ds), 0, 0},         // a null data selector is fine
        {offsetof(register_frame, gs), 0x33, 0},
        {offsetof(register_frame, es), 0x1002b, 0},   // cut to 16 bits
        {offsetof(register_frame, fs), 0x29, -eio},
    };
    for (const row& r : selectors) EXPECT_EQ(user_area_write(&t, r.offset, r.value), r.result) << r.offset;
    EXPECT_EQ(f->es, 0x2bu);
    EXPECT_EQ(f->gs, 0x33u);
    EXPECT_EQ(f->cs, 0x73u);
    // Flags: only the arithmetic, direction, trap, resume and alignment bits change.
    EXPECT_EQ(user_area_write(&t, offsetof(register_frame, flags), 0xffffffff), 0);
    EXPECT_EQ(f->flags, 0x202u | 0x50dd5u);
    EXPECT_EQ(f->flags & (0x3000u | eflags_vm), 0u);
    // A trap flag forced by stepping is hidden from reads and survives a write clearing it.
    f->flags = 0x202;
    single_step_enable(&t);
    EXPECT_EQ(read(offsetof(register_frame, flags)) & eflags_tf, 0u);
    EXPECT_EQ(user_area_write(&t, offsetof(register_frame, flags), 0x202), 0);
    EXPECT_TRUE(f->flags & eflags_tf);
    single_step_disable(&t);
}

// The tracer's slots as breakpoint events of a stopped task: DR0-DR3 make or move them, DR7
// turns them on and off with a length and type each.
class tracer_breakpoints : public breakpoint_test {
protected:
    task_record* t = nullptr;
    void SetUp() override {
        breakpoint_test::SetUp();
        t = child();
        t->breakpoint_use_count = 1;
    }
    u32 read(u32 off) {
        u32 v = 0xdeadbeef;
        EXPECT_EQ(user_area_read(t, off, &v), 0) << std::hex << off;
        return v;
    }
    pmc_event* slot(u32 i) { return static_cast<pmc_event*>(t->arch.tracer_breakpoints[i]); }
    u64 length_of(u32 i) { return slot(i)->attr.breakpoint_length_or_selector2; }
};

TEST_F(tracer_breakpoints, debug_registers_and_dr7_rollback) {
    constexpr u32 dr = 0xfc;
    EXPECT_EQ(user_area_write(t, dr, 0xc0000000), -einval);   // the kernel's half
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_EQ(user_area_write(t, dr, 0x2000), 0);
    EXPECT_EQ(read(dr), 0x2000u);
    EXPECT_EQ(read(dr + 4), 0u);
    // Slot 0 as a 4-byte write watch: DR7 as the tracer wrote it, without the reserved bits.
    EXPECT_EQ(user_area_write(t, dr + 28, 0xd0001 | 0xfc00), 0);
    EXPECT_EQ(read(dr + 28), 0xd0001u | 0xfc00u);
    pmc_event* e0 = slot(0);
    ASSERT_NE(e0, nullptr);
    EXPECT_FALSE(breakpoint_is_off(e0));
    EXPECT_EQ(e0->state, pmc_state_inactive);
    EXPECT_EQ(length_of(0), 4u);
    // An address the enabled watch cannot take (not 4-aligned) leaves the old one, still on.
    EXPECT_EQ(user_area_write(t, dr, 0x2002), -einval);
    EXPECT_EQ(read(dr), 0x2000u);
    EXPECT_EQ(e0->state, pmc_state_inactive);
    EXPECT_EQ(e0->hw.bp_info.address, 0x2000u);
    // Enabling slot 1, which has no address, fails and leaves slot 0 as it was.
    EXPECT_EQ(user_area_write(t, dr + 28, 0xd0001 | 0x4 | 0x100000), -einval);
    EXPECT_FALSE(breakpoint_is_off(e0));
    EXPECT_EQ(length_of(0), 4u);
    EXPECT_EQ(read(dr + 28), 0xd0001u | 0xfc00u);
    // Disabled by a zero nibble (an execute encoding) it takes any address; a 2-byte write watch
    // does not fit an odd one, and the slot stays as it was.
    EXPECT_EQ(user_area_write(t, dr + 28, 0), 0);
    EXPECT_TRUE(breakpoint_is_off(e0));
    EXPECT_EQ(e0->state, pmc_state_off);
    EXPECT_EQ(user_area_write(t, dr, 0x2001), 0);
    EXPECT_EQ(user_area_write(t, dr + 28, 0x50001), -einval);
    EXPECT_TRUE(breakpoint_is_off(e0));
    EXPECT_EQ(read(dr + 28), 0u);
    EXPECT_EQ(user_area_write(t, dr + 28, 0x10001), 0);   // 1 byte fits
    EXPECT_FALSE(breakpoint_is_off(e0));
    EXPECT_EQ(length_of(0), 1u);
    EXPECT_EQ(e0->hw.bp_info.address, 0x2001u);
    // DR6 is the task's status word.
    EXPECT_EQ(user_area_write(t, dr + 24, 0x4001), 0);
    EXPECT_EQ(read(dr + 24), 0x4001u);
    // While the slots are being released their addresses read as -3.
    t->breakpoint_use_count = 0;
    EXPECT_EQ(read(dr), u32(-esrch));
    EXPECT_EQ(user_area_write(t, dr + 4, 0x3000), -esrch);
    t->breakpoint_use_count = 1;
    // Each slot is an event of the task, holding one of its four slots: a fifth breakpoint of
    // the task (here through the open call) finds none left.
    for (u32 i = 1; i < 4; i++) EXPECT_EQ(user_area_write(t, dr + 4 * i, 0x3000 + 4 * i), 0);
    EXPECT_EQ(open(bp_attr(bp_kind_write, 0x5000, 4), pid_of(t)), -28);
}

int traps_forced;
void count_trap(int sig, const signal_info_record*, task_record*) { traps_forced += sig == sig_trap; }

// The task's enabled slots are loaded when it runs and leave when it stops running; a hit
// marks the slot in its DR6 and stops it with SIGTRAP, a kernel-mode one does neither.
TEST_F(tracer_breakpoints, loaded_while_the_task_runs_and_a_hit_is_a_sigtrap) {
    EXPECT_EQ(user_area_write(t, 0xfc, 0x2000), 0);
    switch_to(self, t);   // only a disabled event: nothing to load
    EXPECT_EQ(hw_fake().dr7_writes, 0u);
    switch_to(t, self);
    EXPECT_EQ(user_area_write(t, 0xfc + 28, 0xd0001), 0);
    switch_to(self, t);
    EXPECT_EQ(hw_fake().dr[0], 0x2000u);
    EXPECT_EQ(hw_fake().dr[7], dr7_encode(0, bp_len_4, bp_type_write));
    traps_forced = 0;
    signal_force_observer = count_trap;
    register_frame kernel{};
    kernel.cs = 0x60;
    hw_fake().dr[6] = 0xffff0ff1u;
    irq_disable();
    trap_debug(&kernel, 0);
    irq_enable();
    EXPECT_EQ(t->arch.debug_status & dr6_hit_mask, 0u);
    EXPECT_EQ(traps_forced, 0);
    register_frame user{};
    user.cs = 0x73;
    user.flags = 0x202;
    hw_fake().dr[6] = 0xffff0ff1u;
    irq_disable();
    trap_debug(&user, 0);
    irq_enable();
    EXPECT_EQ(t->arch.debug_status & dr6_hit_mask, 1u);
    EXPECT_EQ(traps_forced, 1);
    EXPECT_EQ(event_count_read(slot(0)), 1u);
    signal_force_observer = nullptr;
    switch_to(t, self);
    EXPECT_EQ(hw_fake().dr[7], dr7_exact);
    u32 writes = hw_fake().dr7_writes;
    task_record* other = child();
    switch_to(self, other);
    EXPECT_EQ(hw_fake().dr7_writes, writes);
}

// What a core file keeps of the debug registers: only enabled breakpoints, with the DR7 bits
// their events give (global enables), whatever the tracer wrote into its DR7.
TEST_F(tracer_breakpoints, core_dump_words_follow_the_enabled_events) {
    EXPECT_EQ(user_area_write(t, 0xfc, 0x2000), 0);
    EXPECT_EQ(user_area_write(t, 0xfc + 4, 0x3000), 0);       // never enabled
    EXPECT_EQ(user_area_write(t, 0xfc + 8, 0x2005), 0);
    // Slot 0 a 4-byte write watch, slot 2 a 1-byte read-write one, by their local enables.
    EXPECT_EQ(user_area_write(t, 0xfc + 28, 0x030d0011), 0);
    t->arch.debug_status = 0x4001;
    run_as(t);
    user_area_record u;
    memset(&u, 0xff, sizeof u);
    debug_registers_dump_user(&u);
    const u32 want[8] = {0x2000, 0, 0x2005, 0, 0, 0, 0x4001,
                         dr7_encode(0, bp_len_4, bp_type_write) | dr7_encode(2, bp_len_1, bp_type_read_write)};
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(u.debug_registers[i], want[i]) << "DR" << i;
    EXPECT_EQ(u.frame[0], 0xffffffffu) << "only the debug words are written";
    // Disabled again: no address and no DR7 bit of it.
    EXPECT_EQ(user_area_write(t, 0xfc + 28, 0x03000010), 0);
    debug_registers_dump_user(&u);
    EXPECT_EQ(u.debug_registers[0], 0u);
    EXPECT_EQ(u.debug_registers[2], 0x2005u);
    EXPECT_EQ(u.debug_registers[7], dr7_encode(2, bp_len_1, bp_type_read_write));
    run_as(self);
}

// Exec and exit give a tracer's breakpoints back: out of this CPU's registers first, then
// freed, once, with their slots.
class breakpoint_release : public tracer_breakpoints {
protected:
    // Slot 0 an armed 4-byte write watch, loaded into this CPU as the switch to the task does.
    pmc_event* armed() {
        EXPECT_EQ(user_area_write(t, 0xfc, 0x2000), 0);
        EXPECT_EQ(user_area_write(t, 0xfc + 28, 0xd0001), 0);
        switch_to(self, t);
        pmc_event* e = slot(0);
        EXPECT_EQ(hw_breakpoint_slot_event(0), e);
        EXPECT_EQ(hw_fake().dr[7] & 0xff, 2u);
        return e;
    }
    void expect_unloaded() {
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(hw_breakpoint_slot_event(i), nullptr) << "slot " << i;
        EXPECT_EQ(hw_fake().dr[7] & 0xff, 0u) << "no slot enabled on this CPU";
    }
    void expect_gone() {
        for (void* b : t->arch.tracer_breakpoints) EXPECT_EQ(b, nullptr);
        rcu_callbacks_run();
        for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(histogram_sum(cpu), 0);
        EXPECT_EQ(pmc_task_switch_users, 0);
    }
};

TEST_F(breakpoint_release, exec_unloads_and_frees_them_once) {
    armed();
    thread_flush_on_exec();
    expect_unloaded();
    expect_gone();
    trace_breakpoint_use_put(t);   // the new program's last use: nothing left to free
    t->breakpoint_use_count = 1;
    switch_to(t, self);
}

// The last use may be exit's own or, when a tracer request held one across the exit, the
// tracer's: either way the events left the registers at the exit, and no switch loads them.
TEST_F(breakpoint_release, exit_unloads_them_before_the_last_use_frees_them) {
    for (bool tracer_holds : {false, true}) {
        SCOPED_TRACE(tracer_holds ? "tracer holds a use" : "exit's use is the last");
        t = child();
        t->breakpoint_use_count = 1;
        pmc_event* e = armed();
        if (tracer_holds) {
            ASSERT_EQ(trace_breakpoint_use_get(t), 0);
        }
        t->task_flags |= task_flag_exiting;
        event_task_exit(t);
        thread_exit_arch();
        trace_breakpoint_use_put(t);
        expect_unloaded();
        switch_to(t, self);
        if (tracer_holds) {
            EXPECT_EQ(slot(0), e);
            switch_to(self, t);
            expect_unloaded();
            switch_to(t, self);
            trace_breakpoint_use_put(t);
        }
        expect_gone();
    }
}

// Probe names of the frame's registers, both ways; anything else is not a register.
TEST(register_names, table_and_lookups) {
    struct row {
        const char* name;
        int offset;
    } rows[] = {
        {"bx", 0x00}, {"ax", 0x18}, {"gs", 0x28}, {"orig_ax", 0x2c}, {"ip", 0x30},
        {"flags", 0x38}, {"sp", 0x3c}, {"ss", 0x40},
        {"eax", -einval}, {"", -einval}, {"a", -einval}, {"axx", -einval}, {"IP", -einval},
    };
    for (const row& r : rows) {
        EXPECT_EQ(register_offset_lookup(r.name), r.offset) << r.name;
        if (r.offset >= 0) {
            EXPECT_STREQ(register_name_lookup(u32(r.offset)), r.name);
        }
    }
    EXPECT_EQ(register_offset_lookup(nullptr), -einval);
    // One name per frame word, each found again by its offset.
    u32 seen = 0, n = 0;
    for (const register_name_offset* r = register_name_table; r->name; r++, n++) {
        ASSERT_LT(r->offset, sizeof(register_frame));
        ASSERT_EQ(r->offset % 4, 0u);
        seen |= 1u << (r->offset / 4);
        EXPECT_STREQ(register_name_lookup(r->offset), r->name);
        EXPECT_EQ(register_offset_lookup(r->name), int(r->offset));
    }
    EXPECT_EQ(n, 17u);
    EXPECT_EQ(seen, 0x1ffffu);
    for (u32 off : {0x44u, 2u, 0xfcu}) {
        EXPECT_EQ(register_name_lookup(off), nullptr) << off;
    }
}

// A kernel frame's stack pointer is where the hardware would have put sp, while that is still
// on the frame's stack; past its top, the stack it interrupted or the frame itself.
TEST(frame_kernel_stack_pointer, on_the_stack_past_its_top_and_across_stacks) {
    struct alignas(8192) two_stacks {
        u8 bytes[2 * 8192];
    };
    static two_stacks s;
    memset(&s, 0, sizeof s);
    auto* record = reinterpret_cast<thread_record*>(s.bytes);
    auto* mid = reinterpret_cast<register_frame*>(s.bytes + 0x1000);
    EXPECT_EQ(frame_kernel_stack_pointer(mid), u32(uptr(&mid->sp)));
    // The last frame that still has its sp field on the stack, and the first that does not.
    auto* last = reinterpret_cast<register_frame*>(s.bytes + 8192 - offsetof(register_frame, sp) - 4);
    EXPECT_EQ(frame_kernel_stack_pointer(last), u32(uptr(&last->sp)));
    auto* top = reinterpret_cast<register_frame*>(s.bytes + 8192 - offsetof(register_frame, sp));
    EXPECT_EQ(frame_kernel_stack_pointer(top), u32(uptr(top)));
    record->interrupted_stack_ptr = 0x1234560;
    EXPECT_EQ(frame_kernel_stack_pointer(top), 0x1234560u);
    EXPECT_EQ(frame_kernel_stack_pointer(mid), u32(uptr(&mid->sp))) << "its own stack first";
}

}  // namespace
}  // namespace kern
