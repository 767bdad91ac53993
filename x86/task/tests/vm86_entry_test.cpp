// Entering and leaving virtual-8086 episodes: the flags the episode runs with whatever the
// block holds, the stack top and fast-call selector swapped and put back, the write-back of
// the block, and the calls' refusals of a running episode and of unreadable blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "base/host/hw_fake.h"
#include "base/host/user_fault.h"
#include "core/process/task_record.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/task/vm86.h"

namespace kern {
namespace {

u32 gs_loaded;
u32 fake_gs() { return 0x33; }
void fake_gs_load(u32 sel) { gs_loaded = sel; }
const switch_machine_ops fake_machine = {nullptr, nullptr, nullptr, fake_gs, fake_gs_load};

vm86_block user_block;  // the program's block, in "user memory"
// Two pages of user memory, the second faulting: a block placed 0x40 bytes before it reads
// its first part and faults in the rest.
alignas(4096) u8 two_pages[8192];
u8* const straddling = two_pages + 4096 - 0x40;
bool second_page_faults(const void* a) { return uptr(a) >= uptr(two_pages + 4096) && uptr(a) < uptr(two_pages + 8192); }

class Vm86EntryTest : public ::testing::Test {
protected:
    task_record task{};
    register_frame caller{};
    vm86_kernel_block b{};
    const switch_machine_ops* saved_machine = nullptr;
    u32 saved_limit = 0, saved_feature = 0;

    void SetUp() override {
        hw_fake_reset();
        task.stack = current_thread();
        this_cpu(running_task) = &task;
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
        saved_machine = switch_machine;
        switch_machine = &fake_machine;
        saved_feature = boot_cpu_info.features[0];
        boot_cpu_info.features[0] |= 1u << 11;
        task.arch.kernel_stack_top = 0xc8001ff8;
        task.arch.sysenter_code_selector = kernel_code_selector;
        this_cpu(cpu_tss).ss1 = kernel_code_selector;
        caller = {};
        caller.ax = 166;
        caller.fs = 0x4b;
        caller.flags = 0x202;
        b = {};
        b.vm86_caller_frame = &caller;
        user_block = {};
    }
    void TearDown() override {
        host_user_fault = nullptr;
        boot_cpu_info.features[0] = saved_feature;
        switch_machine = saved_machine;
        current_thread()->user_address_limit = saved_limit;
        this_cpu(running_task) = nullptr;
    }
};

TEST_F(Vm86EntryTest, entry_runs_with_the_callers_privilege_whatever_the_block_says) {
    struct flags_case {
        u32 block, caller, episode;
    };
    const flags_case cases[] = {
        {0xffffffff, 0x202, 0x20202 | vm86_safe_mask},  // IOPL, NT, AC, ID, VIF, VIP stay out
        {0xffffffff, 0x3202, 0x23202 | vm86_safe_mask},  // a caller with IOPL 3 keeps it
        {0x00000000, 0x246, 0x20202},                   // arithmetic bits come from the block
        {0x000000d5, 0x002, 0x200d7},                   // a caller without IF runs without it
    };
    for (const auto& c : cases) {
        SetUp();
        b.copy.regs.flags = c.block;
        b.copy.cpu_type = 4;
        caller.flags = c.caller;
        vm86_episode_prepare(&b, &task);
        EXPECT_EQ(b.copy.regs.flags, c.episode) << std::hex << c.block << " " << c.caller;
        EXPECT_EQ(task.arch.vm86_virtual_flags, c.block);
    }
}

TEST_F(Vm86EntryTest, entry_and_exit_swap_the_stack_top_and_the_fast_call_selector) {
    b.copy.regs = {.ds = 0x7b, .es = 0x7b, .fs = 0x7b, .gs = 0x33, .ip = 0x100, .cs = 0x1000, .flags = 0x80000,
                   .sp = 0xfffe, .ss = 0x2000};
    b.copy.cpu_type = 2;
    b.copy.screen_bitmap = 0x10;
    vm86_episode_prepare(&b, &task);
    const u32 top = u32(uptr(&b.copy)) + 0x54;
    EXPECT_EQ(task.arch.kernel_stack_top, top);
    EXPECT_EQ(this_cpu(cpu_tss).sp0, top);
    EXPECT_EQ(task.arch.sysenter_code_selector, 0u);
    EXPECT_EQ(this_cpu(cpu_tss).ss1, 0u);
    EXPECT_EQ(hw_fake().msr[msr_sysenter_cs], 0u);
    EXPECT_EQ(task.arch.vm86_saved_sp0, 0xc8001ff8u);
    EXPECT_EQ(task.arch.vm86_saved_fs, 0x4bu);
    EXPECT_EQ(task.arch.vm86_saved_gs, 0x33u);
    EXPECT_EQ(task.arch.vm86_flag_mask, 0u);
    EXPECT_EQ(task.arch.vm86_screen_bitmap, 0x10u);
    EXPECT_EQ(caller.ax, 0u);
    EXPECT_EQ(b.copy.regs.ds | b.copy.regs.es | b.copy.regs.fs, 0u);

    // The episode ran: the program's virtual flags go back in the block, the rest is the frame's.
    caller.fs = 0;
    task.arch.vm86_user_block = u32(uptr(&user_block));
    task.arch.vm86_virtual_flags = 0x80000 | 0x7000;  // the mask of CPU type 2 keeps IOPL out
    task.arch.vm86_screen_bitmap = 0x11;
    b.copy.regs.ip = 0x123;
    EXPECT_EQ(vm86_leave(&b), &caller);
    EXPECT_EQ(user_block.regs.ip, 0x123u);
    EXPECT_EQ(user_block.regs.flags, b.copy.regs.flags);
    EXPECT_EQ(user_block.regs.flags & (0x80000 | 0x3000), 0x80000u);
    EXPECT_EQ(user_block.screen_bitmap, 0x11u);
    EXPECT_EQ(user_block.cpu_type, 0u);  // only the register part and the bitmap are written
    EXPECT_EQ(task.arch.kernel_stack_top, 0xc8001ff8u);
    EXPECT_EQ(this_cpu(cpu_tss).sp0, 0xc8001ff8u);
    EXPECT_EQ(this_cpu(cpu_tss).ss1, kernel_code_selector);
    EXPECT_EQ(hw_fake().msr[msr_sysenter_cs], kernel_code_selector);
    EXPECT_EQ(task.arch.vm86_saved_sp0, 0u);
    EXPECT_EQ(caller.fs, 0x4bu);
    EXPECT_EQ(gs_loaded, 0x33u);
}

TEST_F(Vm86EntryTest, calls_refuse_a_running_episode_and_blocks_they_cannot_read) {
    EXPECT_EQ(v86_mode_call(0, 0, &caller), 0);
    EXPECT_EQ(v86_mode_old_call(0, &caller), -efault);  // 0 would read as a lost block
    EXPECT_EQ(v86_mode_call(1, 0, &caller), -efault);
    host_user_fault = second_page_faults;
    EXPECT_EQ(v86_mode_old_call(u32(uptr(straddling)), &caller), -efault);
    EXPECT_EQ(v86_mode_call(1, u32(uptr(straddling)), &caller), -efault);
    EXPECT_EQ(v86_mode_call(1, u32(uptr(two_pages + 4096)), &caller), -efault);
    EXPECT_EQ(task.arch.vm86_saved_sp0, 0u);
    task.arch.vm86_saved_sp0 = 0xc8001ff8;
    EXPECT_EQ(v86_mode_old_call(u32(uptr(&user_block)), &caller), -eperm);
    EXPECT_EQ(v86_mode_call(1, u32(uptr(&user_block)), &caller), -eperm);
    EXPECT_EQ(task.arch.vm86_user_block, 0u);

    vm86_kernel_block k{};
    host_user_fault = nullptr;
    user_block.extended = 0x12345678;
    EXPECT_EQ(vm86_regs_from_user(&k, &user_block, vm86_old_block_bytes), 0);
    EXPECT_EQ(k.copy.extended, 0u);  // the old block ends before the extended word
    EXPECT_EQ(vm86_regs_from_user(&k, &user_block, vm86_new_block_bytes), 0);
    EXPECT_EQ(k.copy.extended, 0x12345678u);
}

}  // namespace
}  // namespace kern
