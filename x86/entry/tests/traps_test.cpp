// Trap handlers: signals for user-mode traps, fix-ups and the fatal report for kernel ones,
// the fatal-event chain, floating-point exception codes, the raw code dump, and what the
// handler of a page-fault signal is told.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/host/hw_fake.h"
#include "base/lib/extable.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/tests/address_space_fixture.h"
#include "x86/entry/page_fault.h"
#include "x86/task/task_arch.h"
#include "x86/entry/traps.h"

namespace kern {
namespace {

register_frame user_frame(u32 ip) {
    register_frame f = {};
    f.cs = 0x73;
    f.ip = ip;
    f.flags = 0x202;
    return f;
}
register_frame kernel_frame(u32 ip) {
    register_frame f = {};
    f.cs = 0x60;
    f.ip = ip;
    return f;
}

// What the last forced signal was (the bare task has no signal state to queue it on).
struct forced_record {
    int signal;
    signal_info_record info;
    bool had_info;
    task_record* task;
    u32 count;
} last_forced;
void observe_force(int sig, const signal_info_record* info, task_record* task) {
    last_forced.signal = sig;
    last_forced.had_info = !signal_info_is_marker(info);
    if (last_forced.had_info) last_forced.info = *info;
    last_forced.task = task;
    last_forced.count++;
}

int fatal_reports;
std::string fatal_text;
bool record_fatal(register_frame* f, const char* text) {
    fatal_reports++;
    fatal_text = text;
    f->ip += 2;  // resume after the faulting instruction
    return true;
}

class TrapTest : public ::testing::Test {
protected:
    task_record task{};
    void SetUp() override {
        hw_fake_reset();
        last_forced = {};
        signal_force_observer = observe_force;
        fatal_reports = 0;
        fatal_report_test_hook = record_fatal;
        std::strcpy(task.command_name, "trap-test");
        this_cpu(running_task) = &task;
    }
    void TearDown() override {
        fatal_report_test_hook = nullptr;
        signal_force_observer = nullptr;
        exception_table_set_kernel(nullptr, nullptr);
        this_cpu(running_task) = nullptr;
        irq_enable();
    }
};

struct user_trap_case {
    u32 vector;
    int signal;
    s32 code;     // 0: no information record
    bool ip_address;
};

TEST_F(TrapTest, user_traps_signal_the_task) {
    const user_trap_case cases[] = {
        {0, sig_fpe, 0x30001, true}, {4, sig_segv, 0, false},      {5, sig_segv, 0, false},
        {6, sig_ill, 0x30002, true}, {9, sig_fpe, 0, false},       {10, sig_segv, 0, false},
        {11, sig_bus, 0, false},     {12, sig_bus, 0, false},      {17, sig_bus, 0x30001, false},
        {13, sig_segv, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vector);
        register_frame f = user_frame(0x08048010);
        u32 n = last_forced.count;
        irq_disable();
        trap_dispatch(c.vector, &f, 0x18);
        EXPECT_EQ(last_forced.count, n + 1);
        EXPECT_EQ(last_forced.signal, c.signal);
        EXPECT_EQ(last_forced.had_info, c.code != 0);
        if (c.code) {
            EXPECT_EQ(last_forced.info.code, c.code);
            EXPECT_EQ(last_forced.info.address, c.ip_address ? f.ip : 0u);
        }
        EXPECT_EQ(task.arch.trap_number, c.vector);
        EXPECT_EQ(task.arch.trap_error_code, 0x18u);
        EXPECT_TRUE(irqs_enabled());  // the user context had interrupts on
    }
    EXPECT_EQ(fatal_reports, 0);
}

TEST_F(TrapTest, kernel_fault_with_fixup_resumes_there) {
    const exception_table_entry table[] = {{0xc1000010, 0xc1000100}};
    exception_table_set_kernel(table, table + 1);
    for (u32 vector : {0u, 6u, 13u, 14u}) {
        register_frame f = kernel_frame(0xc1000010);
        trap_dispatch(vector, &f, 0);
        EXPECT_EQ(f.ip, 0xc1000100u) << vector;
    }
    EXPECT_EQ(fatal_reports, 0);
    EXPECT_EQ(last_forced.count, 0u);
}

TEST_F(TrapTest, kernel_fault_without_fixup_is_fatal) {
    // The task records the trap before the report, whatever it held before.
    task.arch.trap_number = 99;
    task.arch.trap_error_code = 99;
    register_frame f = kernel_frame(0xc1000020);
    trap_dispatch(0, &f, 0x10);
    EXPECT_EQ(fatal_reports, 1);
    EXPECT_EQ(fatal_text, "divide error");
    EXPECT_EQ(task.arch.trap_number, 0u);
    EXPECT_EQ(task.arch.trap_error_code, 0x10u);
    trap_dispatch(6, &f, 0);
    EXPECT_EQ(fatal_text, "invalid opcode");
    EXPECT_EQ(task.arch.trap_number, 6u);
    EXPECT_EQ(last_forced.count, 0u);
}

TEST_F(TrapTest, reserved_vectors_record_the_vector_taken) {
    for (u32 vector = 20; vector < 32; vector++) {
        register_frame f = user_frame(0x08048010);
        trap_dispatch(vector, &f, 0);
        EXPECT_EQ(task.arch.trap_number, vector);
        EXPECT_EQ(last_forced.signal, sig_segv) << vector;
        register_frame k = kernel_frame(0xc1000020);
        trap_dispatch(vector, &k, 0);
        EXPECT_EQ(task.arch.trap_number, vector);
    }
    EXPECT_EQ(fatal_reports, 12);
}

int chain_calls;
int stop_all(fatal_event_block*, u32 event, fatal_event_args* a) {
    chain_calls++;
    return event == fatal_event_trap && a->vector == 0 ? fatal_event_stop : 0;
}

TEST_F(TrapTest, fatal_event_member_can_suppress_the_signal) {
    fatal_event_block b = {stop_all, nullptr};
    fatal_event_register(&b);
    register_frame f = user_frame(0x1000);
    trap_dispatch(0, &f, 0);
    EXPECT_EQ(last_forced.count, 0u);
    trap_dispatch(6, &f, 0);  // the member lets other traps through
    EXPECT_EQ(last_forced.count, 1u);
    EXPECT_EQ(chain_calls, 2);
    fatal_event_unregister(&b);
}

// Floating-point traps take their code from the saved image.
struct fx_image {
    u8 bytes[512];
};

int saves;
fpu_save_kind fake_save(fpu_state_area*) {
    saves++;
    return fpu_save_fxsave;
}
const switch_machine_ops fake_machine = {fake_save, nullptr, nullptr, nullptr, nullptr};

class MathTrapTest : public TrapTest {
protected:
    fx_image image{};
    const switch_machine_ops* saved_machine = nullptr;
    void SetUp() override {
        TrapTest::SetUp();
        saved_machine = switch_machine;
        switch_machine = &fake_machine;
        saves = 0;
        task.arch.fpu_area = reinterpret_cast<fpu_state_area*>(&image);
        hw_fake().cpuid_leaf[1].edx = (1u << 24) | (1u << 25);  // fxsave and SSE
    }
    void TearDown() override {
        switch_machine = saved_machine;
        TrapTest::TearDown();
    }
    void x87_words(u16 control, u16 status) {
        std::memcpy(&image.bytes[0], &control, 2);
        std::memcpy(&image.bytes[2], &status, 2);
    }
};

TEST_F(MathTrapTest, x87_code_is_first_unmasked_exception) {
    struct { u16 status; s32 code; } cases[] = {
        {0x01 | 0x04, 0x30007}, {0x04 | 0x08, 0x30003}, {0x08 | 0x20, 0x30004},
        {0x02, 0x30005}, {0x10, 0x30005}, {0x20, 0x30006},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.status);
        x87_words(0x0000, c.status);
        task.arch.fpu_live = 1;
        register_frame f = user_frame(0x2000);
        u32 n = last_forced.count;
        trap_dispatch(16, &f, 0);
        EXPECT_EQ(last_forced.count, n + 1);
        EXPECT_EQ(last_forced.info.code, c.code);
        EXPECT_EQ(last_forced.info.address, 0x2000u);
        EXPECT_EQ(task.arch.fpu_live, 0u);
    }
    EXPECT_EQ(x87_exception_seen, 1);
}

TEST_F(MathTrapTest, masked_x87_exception_sends_nothing_but_ends_live_state) {
    x87_words(0x003f, 0x003f);  // everything masked
    task.arch.fpu_live = 1;
    register_frame f = user_frame(0x2000);
    trap_dispatch(16, &f, 0);
    EXPECT_EQ(last_forced.count, 0u);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(task.arch.fpu_live, 0u);
    EXPECT_TRUE(hw_fake().cr[0] & 0x8);  // TS set: the next FPU use traps again
}

// The registers do not hold a task's state that is not live: its saved image must survive.
TEST_F(MathTrapTest, state_not_live_keeps_saved_image) {
    x87_words(0x0000, 0x0004);
    task.arch.fpu_live = 0;
    register_frame f = user_frame(0x2000);
    trap_dispatch(16, &f, 0);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(last_forced.info.code, 0x30003);
}

TEST_F(MathTrapTest, simd_codes_and_no_sse) {
    u32 mxcsr = 0x1f80 & ~(0x4u << 7);  // divide-by-zero unmasked
    mxcsr |= 0x4;                        // and flagged
    std::memcpy(&image.bytes[0x18], &mxcsr, 4);
    task.arch.fpu_live = 1;
    register_frame f = user_frame(0x3000);
    trap_dispatch(19, &f, 0);
    EXPECT_EQ(last_forced.info.code, 0x30003);
    hw_fake().cpuid_leaf[1].edx = 1u << 24;  // no SSE: the default value yields no code
    u32 n = last_forced.count;
    task.arch.fpu_live = 1;
    trap_dispatch(19, &f, 0);
    EXPECT_EQ(last_forced.count, n);
}

TEST_F(MathTrapTest, kernel_math_fault_is_fixed_up_or_fatal) {
    register_frame f = kernel_frame(0xc1000040);
    trap_dispatch(16, &f, 0);
    EXPECT_EQ(fatal_reports, 1);
    EXPECT_EQ(task.arch.trap_number, 16u);
}

// Code bytes: the dump starts code_bytes*43/64 bytes before ip, or at ip near the start of
// kernel space, and ends at an unreadable byte.
u8 memory_image[0x200];
int read_fake(u32 addr, u8* out) {
    if (addr < 0xc0000000u || addr >= 0xc0000000u + sizeof(memory_image)) return -14;
    *out = memory_image[addr - 0xc0000000u];
    return 0;
}

TEST(CodeDump, window_around_ip) {
    for (u32 i = 0; i < sizeof(memory_image); i++) memory_image[i] = u8(i);
    char buf[512];
    u32 shown = code_bytes_format(0xc0000100, 64, read_fake, buf, sizeof(buf));
    EXPECT_EQ(shown, 64u);
    EXPECT_EQ(std::string(buf).substr(0, 3), "d5 ");  // 0x100 - 43
    EXPECT_NE(std::string(buf).find("<00>"), std::string::npos);
    // Near the start: from ip itself, 64 - 43 + 1 bytes.
    shown = code_bytes_format(0xc0000010, 64, read_fake, buf, sizeof(buf));
    EXPECT_EQ(shown, 22u);
    EXPECT_EQ(std::string(buf).substr(0, 5), "<10> ");
    // Running off the readable range ends the line with the remark.
    shown = code_bytes_format(0xc00001f0, 64, read_fake, buf, sizeof(buf));
    EXPECT_EQ(shown, 43u + 16u);
    EXPECT_NE(std::string(buf).find("Bad ip value."), std::string::npos);
}

// What the handler of a page-fault signal is told (trap 14, the error code, the address): the
// fault that became the signal, whatever faults are resolved or fixed up before its frame is
// written. On a real address space, so that faults can be resolved.
class PageFaultSignalTest : public address_space_test {
protected:
    void SetUp() override {
        address_space_test::SetUp();
        last_forced = {};
        signal_force_observer = observe_force;
        root_task.own_address_space = space;
    }
    void TearDown() override {
        irq_enable();
        signal_force_observer = nullptr;
        exception_table_set_kernel(nullptr, nullptr);
        root_task.own_address_space = nullptr;
        address_space_test::TearDown();
    }
};

constexpr uptr stack = 0x10000000, read_only = 0x10100000;
constexpr u32 copy_insn = 0xc1000010, copy_fixup = 0xc1000100;

void take_fault(register_frame* f, u32 error, u32 address) {
    cr2_write(address);
    irq_disable();  // entered through an interrupt gate
    trap_page_fault(f, error);
}

TEST_F(PageFaultSignalTest, handler_is_told_about_the_fault_that_became_the_signal) {
    map_anon(stack, 4 * user_page, rf_read | rf_write);
    map_anon(read_only, user_page, rf_read);
    const exception_table_entry table[] = {{copy_insn, copy_fixup}};
    exception_table_set_kernel(table, table + 1);
    register_frame user{};
    user.cs = 0x73;
    user.flags = 0x202;

    take_fault(&user, pf_error_user, 0x10);
    EXPECT_EQ(last_forced.count, 1u);
    EXPECT_EQ(last_forced.signal, sig_segv);
    EXPECT_EQ(last_forced.info.code, fault_code(1));
    EXPECT_EQ(last_forced.info.address, 0x10u);
    const thread_arch_state& a = root_task.arch;

    // Before the frame reaches user space: the user copy writing it brings in a stack page,
    // another copy fails on an unmapped address and is fixed up, the handler's own stack use
    // faults in a page from user mode. None of them is signalled.
    register_frame copy{};
    copy.cs = 0x60;
    copy.ip = copy_insn;
    take_fault(&copy, pf_error_write, u32(stack + 3 * user_page + 0xf00));
    EXPECT_TRUE(walk_entry(space, stack + 3 * user_page) & pte_write);
    EXPECT_EQ(copy.ip, copy_insn);  // resolved: the copy goes on
    take_fault(&copy, pf_error_write, 0x30000000);
    EXPECT_EQ(copy.ip, copy_fixup);
    take_fault(&user, pf_error_user | pf_error_write, u32(stack + 2 * user_page));
    EXPECT_TRUE(walk_entry(space, stack + 2 * user_page) & pte_write);
    EXPECT_EQ(last_forced.count, 1u);
    EXPECT_EQ(a.trap_number, 14u);
    EXPECT_EQ(a.trap_error_code, pf_error_user);
    EXPECT_EQ(a.fault_address, 0x10u);

    // The next fault that is signalled is the one told.
    take_fault(&user, pf_error_user | pf_error_write, u32(read_only + 8));
    EXPECT_EQ(last_forced.count, 2u);
    EXPECT_EQ(last_forced.info.code, fault_code(2));
    EXPECT_EQ(a.trap_error_code, pf_error_user | pf_error_write);
    EXPECT_EQ(a.fault_address, u32(read_only + 8));
    // So is one above user space, which the memory manager does not take.
    take_fault(&user, pf_error_user, 0xc0001000u);
    EXPECT_EQ(last_forced.count, 3u);
    EXPECT_EQ(last_forced.info.address, 0xc0001000u);
    EXPECT_EQ(a.fault_address, 0xc0001000u);
}

}  // namespace
}  // namespace kern
