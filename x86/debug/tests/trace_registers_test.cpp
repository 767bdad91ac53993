// A tracer's view of a stopped task's registers: the breakpoint encodings and the per-CPU slots
// on the fake debug registers, the user-area words, selectors and flags, and DR7 writes that
// roll back when a slot cannot take its setting.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "trace/breakpoint.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/register_sets.h"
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
    breakpoint_event e[5] = {};
    for (u32 i = 0; i < 5; i++) e[i].info = {0x1000 + 4 * i, bp_len_4, bp_type_write};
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

TEST_F(trace_registers, debug_registers_and_dr7_rollback) {
    constexpr u32 dr = 0xfc;
    EXPECT_EQ(user_area_write(&t, dr, 0xc0000000), -einval);   // the kernel's half
    EXPECT_EQ(user_area_write(&t, dr, 0x2000), 0);
    EXPECT_EQ(read(dr), 0x2000u);
    EXPECT_EQ(read(dr + 4), 0u);
    // Slot 0 as a 4-byte write watch: DR7 as the tracer wrote it, without the reserved bits.
    EXPECT_EQ(user_area_write(&t, dr + 28, 0xd0001 | 0xfc00), 0);
    EXPECT_EQ(read(dr + 28), 0xd0001u | 0xfc00u);
    auto* e0 = static_cast<breakpoint_event*>(t.arch.tracer_breakpoints[0]);
    ASSERT_NE(e0, nullptr);
    EXPECT_FALSE(e0->attr.disabled);
    EXPECT_EQ(e0->attr.length, 4u);
    // Enabling slot 1, which has no address, fails and leaves slot 0 as it was.
    EXPECT_EQ(user_area_write(&t, dr + 28, 0xd0001 | 0x4 | 0x100000), -einval);
    EXPECT_FALSE(e0->attr.disabled);
    EXPECT_EQ(e0->attr.length, 4u);
    EXPECT_EQ(read(dr + 28), 0xd0001u | 0xfc00u);
    // Disabled by a zero nibble (an execute encoding) it takes any address; a 2-byte write watch
    // does not fit an odd one, and the slot stays as it was.
    EXPECT_EQ(user_area_write(&t, dr + 28, 0), 0);
    EXPECT_TRUE(e0->attr.disabled);
    EXPECT_EQ(user_area_write(&t, dr, 0x2001), 0);
    EXPECT_EQ(user_area_write(&t, dr + 28, 0x50001), -einval);
    EXPECT_TRUE(e0->attr.disabled);
    EXPECT_EQ(read(dr + 28), 0u);
    EXPECT_EQ(user_area_write(&t, dr + 28, 0x10001), 0);   // 1 byte fits
    EXPECT_FALSE(e0->attr.disabled);
    EXPECT_EQ(e0->attr.length, 1u);
    // DR6 is the task's status word.
    EXPECT_EQ(user_area_write(&t, dr + 24, 0x4001), 0);
    EXPECT_EQ(read(dr + 24), 0x4001u);
    // While the slots are being released their addresses read as -3.
    t.breakpoint_use_count = 0;
    EXPECT_EQ(read(dr), u32(-esrch));
    EXPECT_EQ(user_area_write(&t, dr + 4, 0x3000), -esrch);
    t.breakpoint_use_count = 1;
}

TEST_F(trace_registers, switch_loads_the_incoming_tasks_breakpoints_only_when_either_has_one) {
    task_record other{};
    EXPECT_EQ(user_area_write(&t, 0xfc, 0x2000), 0);
    debug_registers_switch(&other, &t);   // only a disabled event: nothing to load
    EXPECT_EQ(hw_fake().dr7_writes, 0u);
    EXPECT_EQ(user_area_write(&t, 0xfc + 28, 0xd0001), 0);
    debug_registers_switch(&other, &t);
    EXPECT_EQ(hw_fake().dr[0], 0x2000u);
    EXPECT_EQ(hw_fake().dr[7], dr7_encode(0, bp_len_4, bp_type_write));
    debug_registers_switch(&t, &other);
    EXPECT_EQ(hw_fake().dr[7], dr7_exact);
    u32 writes = hw_fake().dr7_writes;
    debug_registers_switch(&other, &other);
    EXPECT_EQ(hw_fake().dr7_writes, writes);
}

}  // namespace
}  // namespace kern
