// Stepping and LDT code segments in a real address space: an instruction that sets the flags
// itself (popf, iret, also behind prefixes) leaves the trap flag to the program, and an LDT
// code segment written through the system call relocates the ip.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/tests/address_space_fixture.h"
#include "x86/task/ldt.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

class StepSpaceTest : public address_space_test {
protected:
    struct alignas(8192) stack_block { u8 bytes[8192]; };
    static stack_block traced_stack;
    task_record traced{};
    static constexpr uptr code = 0x08048000;
    register_frame* f = nullptr;
    void SetUp() override {
        address_space_test::SetUp();
        map_anon(code, user_page, rf_read | rf_write | rf_exec, map_private | map_anonymous | map_fixed);
        ASSERT_EQ(fault(code, true) & 0xf000u, 0u);
        traced.stack = reinterpret_cast<thread_record*>(&traced_stack);
        std::memset(traced.stack, 0, sizeof(thread_record));
        traced.own_address_space = traced.active_address_space = space;
        f = task_user_frame(&traced);
        *f = {};
        f->cs = 0x73;
        f->ip = code;
        f->flags = 0x202;
    }
    void code_bytes(std::initializer_list<u8> b) {
        u32 i = 0;
        for (u8 v : b) *walk_byte(space, code + i++) = v;
    }
};
StepSpaceTest::stack_block StepSpaceTest::traced_stack;

TEST_F(StepSpaceTest, InstructionsThatSetTheFlagsLeaveTheTrapFlagToTheProgram) {
    struct { std::initializer_list<u8> bytes; bool forced; } cases[] = {
        {{0x90}, true},                     // nop: the tracer's trap flag
        {{0x9d}, false},                    // popf
        {{0x66, 0x9d}, false},              // popf behind an operand-size prefix
        {{0xf0, 0x2e, 0x64, 0xcf}, false},  // iret behind three prefixes
        {{0x66, 0x90}, true},
    };
    for (auto& c : cases) {
        code_bytes(c.bytes);
        f->flags = 0x202;
        single_step_enable(&traced);
        EXPECT_EQ(thread_flag_test(traced.stack, tif_forced_tf), c.forced) << int(*c.bytes.begin());
        single_step_disable(&traced);
        EXPECT_EQ((f->flags & eflags_tf) != 0, !c.forced) << int(*c.bytes.begin());
    }
}

TEST_F(StepSpaceTest, LdtCodeSegmentsRelocateTheIp) {
    root_task.active_address_space = space;
    static user_desc_record r;
    r = {5, 0x00400000, 0xfffff, ud_seg_32bit | ud_limit_in_pages | (2u << ud_contents_shift)};
    u32 saved = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xffffffff;
    ASSERT_EQ(ldt_syscall(0x11, uptr(&r), sizeof(r)), 0);
    r = {6, 0x00010000, 0xffff, 2u << ud_contents_shift};  // a 16-bit code segment
    ASSERT_EQ(ldt_syscall(0x11, uptr(&r), sizeof(r)), 0);
    current_thread()->user_address_limit = saved;
    EXPECT_EQ(space->ldt.ldt_entry_count, 512u);
    f->cs = 5 << 3 | 4 | 3;
    f->ip = 0x1234;
    EXPECT_EQ(ip_to_linear_address(&traced, f), 0x00401234u);
    f->cs = 6 << 3 | 4 | 3;
    f->ip = 0x23456;
    EXPECT_EQ(ip_to_linear_address(&traced, f), 0x00013456u);  // ip cut to 16 bits
    f->cs = 600 << 3 | 4 | 3;
    EXPECT_EQ(ip_to_linear_address(&traced, f), ~uptr(0));
    root_task.active_address_space = nullptr;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Loading a space loads its local descriptor table, or the null one after a space that had one.
TEST_F(StepSpaceTest, LoadingASpaceLoadsItsTable) {
    address_space_record* other = address_space_alloc();
    ASSERT_NE(other, nullptr);
    static user_desc_record r;
    r = {0, 0x1000, 0xfff, ud_seg_32bit};
    u32 saved = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xffffffff;
    ASSERT_EQ(ldt_syscall_on(&space->ldt, 0x11, uptr(&r), sizeof(r)), 0);
    current_thread()->user_address_limit = saved;
    hw_fake().ldt = 0x1234;
    address_space_load(other);
    EXPECT_EQ(hw_fake().ldt, 0x1234u) << "neither space has a table: no load";
    address_space_load(space);
    EXPECT_EQ(hw_fake().ldt, u16(gdt_ldt_entry << 3));
    u64 d = this_cpu(cpu_gdt_page).entries[gdt_ldt_entry];
    EXPECT_EQ(u32(d >> 16 & 0xffffff) | u32(d >> 56) << 24, u32(uptr(space->ldt.ldt_table)));
    EXPECT_EQ(u32(d & 0xffff), 512u * 8 - 1);
    address_space_load(other);
    EXPECT_EQ(hw_fake().ldt, 0u);
    this_cpu(tlb_state_active_space) = nullptr;
    space->cpu_mask = other->cpu_mask = 0;
    address_space_put(other);
}

}  // namespace
}  // namespace kern
