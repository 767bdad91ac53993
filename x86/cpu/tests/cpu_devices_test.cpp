// The identification and model-register devices over the fake processor: record layout and
// positions, the count rules, faults in the user buffer and in the register, the register-set
// requests, the open checks with the raw-access capability, and a CPU lost after the open.
#include <gtest/gtest.h>

#include <cstring>

#include "base/host/hw_fake.h"
#include "base/host/user_fault.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "vfs/block/device_number.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/cpu_devices.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Each register names the leaf and sub-leaf it answers, so a record shows which it was.
cpuid_result leaf_echo(u32 leaf, u32 subleaf) { return {leaf, subleaf, ~leaf, leaf ^ 0x5a5a5a5a}; }

// The one register the fake refuses. The hook ignores its second argument, so a read and a write
// of this number fail alike.
constexpr u32 refused_msr = 0x3a0;
bool refuse(u32 msr, bool) { return msr == refused_msr; }

// User memory: the second page of the area faults.
alignas(4096) u8 user_area[8192];
// The area is page aligned, so a buffer that starts a few bytes below this address crosses into
// the fault at a known byte.
u8* const faulting_page = user_area + 4096;
bool in_faulting_page(const void* a) { return a >= faulting_page && a < user_area + sizeof user_area; }

// One file and one inode stand for whichever CPU's node a test uses. The fixture changes global
// state (the per-CPU records, the online mask, the thread's address limit, the running task), so
// whatever SetUp changes there TearDown must put back, or later tests in the same process see it.
class cpu_devices_test : public fake_slab_test {
protected:
    inode_record inode{};
    open_file file{};
    task_record task{};
    credentials plain{};  // root's, less raw access
    // Two entries, because SetUp and TearDown touch only CPUs 0 and 1. A test that alters another
    // CPU's record has to save it itself.
    cpu_descriptor saved_info[2]{};
    u32 saved_online = 0, saved_limit = 0;

    void SetUp() override {
        fake_slab_test::SetUp();
        hw_fake_reset();
        hw_fake().cpuid_reader = leaf_echo;
        hw_fake().msr_faults = refuse;
        host_user_fault = in_faulting_page;
        for (int c = 0; c < 2; c++) {
            saved_info[c] = per_cpu(percpu_cpu_info, c);
            // A level that is not negative lets the identification device open, and the feature
            // bit below does the same for the register device. The open test takes each away in
            // turn.
            per_cpu(percpu_cpu_info, c).cpuid_level = 0xd;
            per_cpu(percpu_cpu_info, c).features[0] |= 1u << (feat_msr & 31);
        }
        saved_online = cpu_online_word;
        // A mask with one bit per CPU: 1 means that CPU 0 alone is online, so minor 1 is offline
        // unless a test changes this.
        cpu_online_word = 1;
        saved_limit = current_thread()->user_address_limit;
        // The buffers are the host's own stack and static arrays, so the limit goes to the top of
        // the 32-bit range to let their addresses count as user memory.
        current_thread()->user_address_limit = 0xffffffff;
        task.stack = current_thread();
        task.real_credentials = task.active_credentials = &initial_credentials;
        plain = initial_credentials;
        // Only the raw-access bit of the effective set differs from the initial credentials, so a
        // refused open can be put down to that bit alone.
        plain.cap_effective.word[0] &= ~(1u << capability_sys_rawio);
        this_cpu(running_task) = &task;
        mutex_init(&inode.mutex);
        use(0, file_mode_read | file_mode_write);
    }
    void TearDown() override {
        // The task is a member of the fixture and dies with it, so the per-CPU pointer must not
        // outlive the test.
        this_cpu(running_task) = nullptr;
        current_thread()->user_address_limit = saved_limit;
        cpu_online_word = saved_online;
        for (int c = 0; c < 2; c++) per_cpu(percpu_cpu_info, c) = saved_info[c];
        host_user_fault = nullptr;
        hw_fake_reset();
    }
    // Sets the file up as if opened, without the open checks. The number carries the register
    // device's major even when a test then reads identification records, so those reads must take
    // only the CPU from it.
    void use(u32 cpu, u32 mode) {
        inode.device_number = device_number_of(msr_dev_major, cpu);
        file.inode = &inode;
        file.mode = mode;
        file.position = 0;
    }
    // The position passed is the file's own, so movement made by a read shows up in file.position.
    long read_cpuid(void* buf, u32 count) {
        return cpuid_dev_read(&file, static_cast<char*>(buf), count, &file.position);
    }
    long read_msr(void* buf, u32 count) { return msr_dev_read(&file, static_cast<char*>(buf), count, &file.position); }
    long write_msr(const void* buf, u32 count) {
        return msr_dev_write(&file, static_cast<const char*>(buf), count, &file.position);
    }
};

TEST_F(cpu_devices_test, cpuid_records_follow_the_position_leaf_then_subleaf) {
    u32 out[8] = {};
    ASSERT_EQ(cpuid_dev_seek(&file, 4, 0), 4);
    ASSERT_EQ(read_cpuid(out, 32), 32);
    // 32 bytes are two 16-byte records. The position rises by one for each, so the reads answer
    // leaf 4 and leaf 5 and leave the position at 6.
    u32 want[8] = {4, 0, ~4u, 4 ^ 0x5a5a5a5a, 5, 0, ~5u, 5 ^ 0x5a5a5a5a};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0);
    EXPECT_EQ(file.position, 6);

    ASSERT_EQ(cpuid_dev_seek(&file, s64(1) << 32 | 4, 0), s64(1) << 32 | 4);
    ASSERT_EQ(read_cpuid(out, 16), 16);
    EXPECT_EQ(out[0], 4u);
    EXPECT_EQ(out[1], 1u) << "the high half is the sub-leaf";
    // Leaves of the extended range: the position's low half is taken whole.
    file.position = 0x80000008;
    ASSERT_EQ(read_cpuid(out, 16), 16);
    EXPECT_EQ(out[0], 0x80000008u);
    EXPECT_EQ(out[1], 0u);
}

TEST_F(cpu_devices_test, counts_that_are_not_whole_records_are_refused_and_zero_reads_nothing) {
    u32 out[8] = {};
    // The calls run while the array is being initialised, in the order listed, so the position
    // check after the loop covers all eight. A cpuid record is 16 bytes, which makes 8 a partial
    // one; a register record is 8 bytes.
    struct { long got; long want; const char* what; } cases[] = {
        {read_cpuid(out, 12), -22, "cpuid 12"},  {read_cpuid(out, 8), -22, "cpuid 8"},
        {read_cpuid(out, 0), 0, "cpuid 0"},      {read_msr(out, 4), -22, "msr read 4"},
        {read_msr(out, 12), -22, "msr read 12"}, {write_msr(out, 7), -22, "msr write 7"},
        {write_msr(out, 0), 0, "msr write 0"},   {read_msr(out, 0), 0, "msr read 0"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(file.position, 0);
}

TEST_F(cpu_devices_test, msr_reads_repeat_one_register_and_writes_land_in_it) {
    hw_fake().msr[0x10] = 0x1122334455667788ull;
    file.position = 0x10;
    u32 out[4] = {};
    ASSERT_EQ(read_msr(out, 16), 16);
    u32 want[4] = {0x55667788, 0x11223344, 0x55667788, 0x11223344};
    EXPECT_EQ(memcmp(out, want, sizeof want), 0) << "low half first, the same register twice";
    EXPECT_EQ(file.position, 0x10) << "the position does not move";

    // Two records for one register: {1, 2} is written first and then overwritten by the second
    // pair, whose low word comes first, giving 0xbbbb0004aaaa0003.
    u32 in[4] = {1, 2, 0xaaaa0003, 0xbbbb0004};
    file.position = 0x1b;
    ASSERT_EQ(write_msr(in, 16), 16);
    EXPECT_EQ(hw_fake().msr[0x1b], 0xbbbb0004aaaa0003ull) << "the last record is what stays";
    EXPECT_EQ(file.position, 0x1b);
}

TEST_F(cpu_devices_test, a_refused_register_is_an_io_error_and_changes_nothing) {
    file.position = refused_msr;
    // The 77 here and the 9s in the buffer are markers: a write that got through, or a copy made
    // despite the error, would replace them.
    hw_fake().msr[refused_msr] = 77;
    u32 buf[2] = {9, 9};
    EXPECT_EQ(read_msr(buf, 8), -5);
    EXPECT_EQ(buf[0], 9u) << "nothing copied out";
    EXPECT_EQ(write_msr(buf, 8), -5);
    EXPECT_EQ(hw_fake().msr[refused_msr], 77u);
}

TEST_F(cpu_devices_test, user_buffer_faults_give_minus_14_or_the_bytes_before_them) {
    hw_fake().msr[0x10] = 5;
    file.position = 0x10;
    // The buffer's second record lies in the faulting page.
    u8* before = faulting_page - 8;
    // The first 8-byte record ends exactly at the page boundary and the second faults, so the
    // result is the 8 bytes done. With nothing copied, as in the next call, the fault itself is
    // returned.
    EXPECT_EQ(read_msr(before, 16), 8);
    EXPECT_EQ(read_msr(faulting_page, 8), -14);
    EXPECT_EQ(write_msr(faulting_page, 8), -14);
    EXPECT_EQ(hw_fake().msr[0x10], 5u);
    u8* cpuid_before = faulting_page - 16;
    file.position = 2;
    EXPECT_EQ(read_cpuid(cpuid_before, 32), 16);
    EXPECT_EQ(file.position, 3) << "only the record copied out counts";
    EXPECT_EQ(read_cpuid(faulting_page, 16), -14);
    EXPECT_EQ(file.position, 3);
}

TEST_F(cpu_devices_test, register_set_requests_need_the_matching_open_mode) {
    hw_fake().msr[0x10] = 0x0000000200000001ull;
    // Word 1 selects the register, word 0 takes its low half and word 2 its high half. The other
    // words hold distinct values to show that they come back unchanged.
    u32 block[8] = {0, 0x10, 0, 3, 4, 5, 6, 7};
    ASSERT_EQ(msr_dev_control(&file, msr_dev_regs_read, uptr(block)), 0);
    u32 want[8] = {1, 0x10, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(memcmp(block, want, sizeof want), 0);

    u32 w[8] = {0xdead, 0x1b, 0xbeef, 0, 0, 0, 0, 0};
    ASSERT_EQ(msr_dev_control(&file, msr_dev_regs_write, uptr(w)), 0);
    EXPECT_EQ(hw_fake().msr[0x1b], 0x0000beef0000deadull);

    u32 bad[8] = {0, refused_msr, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(msr_dev_control(&file, msr_dev_regs_read, uptr(bad)), -5);
    EXPECT_EQ(msr_dev_control(&file, msr_dev_regs_read, uptr(faulting_page)), -14);
    // A request number that is neither of the two register-set requests gives -25, even with a
    // good block.
    EXPECT_EQ(msr_dev_control(&file, 0x5401, uptr(block)), -25);

    use(0, file_mode_write);
    EXPECT_EQ(msr_dev_control(&file, msr_dev_regs_read, uptr(block)), -9);
    use(0, file_mode_read);
    // Changes the high half, so that a write let through on a read-only file would show in the
    // register as 0x1111.
    w[2] = 0x1111;
    EXPECT_EQ(msr_dev_control(&file, msr_dev_regs_write, uptr(w)), -9);
    EXPECT_EQ(hw_fake().msr[0x1b], 0x0000beef0000deadull);
}

TEST_F(cpu_devices_test, opens_check_the_cpu_its_features_and_for_msrs_the_capability) {
    auto open_on = [&](u32 minor, bool msr) {
        inode.device_number = device_number_of(msr ? msr_dev_major : cpuid_dev_major, minor);
        return msr ? msr_dev_open(&inode, &file) : cpuid_dev_open(&inode, &file);
    };
    EXPECT_EQ(open_on(0, false), 0);
    EXPECT_EQ(open_on(0, true), 0);
    EXPECT_EQ(open_on(1, false), -6) << "offline";
    EXPECT_EQ(open_on(4, true), -6) << "no such CPU";
    EXPECT_EQ(open_on(0xfffff, false), -6);

    task.active_credentials = &plain;
    EXPECT_EQ(open_on(0, true), -1) << "model registers need raw access";
    EXPECT_EQ(open_on(0, false), 0) << "identification stays open to all";
    // Restored before the feature checks, so that the -5 below comes from the missing feature and
    // not from the capability.
    task.active_credentials = &initial_credentials;

    // Without the feature bit only the register open is tried, and without a level only the
    // identification open. Both give -5, apart from the -6 of an absent CPU.
    per_cpu(percpu_cpu_info, 0).features[0] &= ~(1u << (feat_msr & 31));
    EXPECT_EQ(open_on(0, true), -5);
    per_cpu(percpu_cpu_info, 0).cpuid_level = -1;
    EXPECT_EQ(open_on(0, false), -5);
}

TEST_F(cpu_devices_test, a_cpu_the_cross_call_cannot_reach_gives_its_error) {
    // Online for the open; the fake has no IPIs, so the call cannot reach it.
    cpu_online_word = 3;
    // The test runs on CPU 0, so each access to CPU 1 needs the cross call; the open succeeds
    // without it.
    inode.device_number = device_number_of(msr_dev_major, 1);
    ASSERT_EQ(msr_dev_open(&inode, &file), 0);
    u32 buf[8] = {};
    EXPECT_EQ(read_msr(buf, 8), -6);
    EXPECT_EQ(write_msr(buf, 8), -6);
    EXPECT_EQ(msr_dev_control(&file, msr_dev_regs_read, uptr(buf)), -6);
    EXPECT_EQ(read_cpuid(buf, 16), -6);
}

TEST_F(cpu_devices_test, seeks_set_or_add_and_refuse_other_origins) {
    // Both devices' seeks work on the same file, so the steps chain: 0x10, plus 0x20 is 0x30, less
    // 0x10 is 0x20. The two refused origins leave it there.
    EXPECT_EQ(msr_dev_seek(&file, 0x10, 0), 0x10);
    EXPECT_EQ(msr_dev_seek(&file, 0x20, 1), 0x30);
    EXPECT_EQ(cpuid_dev_seek(&file, -0x10, 1), 0x20);
    EXPECT_EQ(msr_dev_seek(&file, 0, 2), -22);
    EXPECT_EQ(cpuid_dev_seek(&file, 5, 3), -22);
    EXPECT_EQ(file.position, 0x20);
    // A count of 1 means unlocked; the refused seeks ran last, so this covers the error path too.
    EXPECT_EQ(inode.mutex.count, 1) << "the mutex is free again";
}

TEST_F(cpu_devices_test, node_names_put_each_cpu_in_a_directory_of_its_own) {
    char* a = cpuid_dev_node_name(device_number_of(cpuid_dev_major, 3));
    char* b = msr_dev_node_name(device_number_of(msr_dev_major, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "cpu/3/cpuid");
    EXPECT_STREQ(b, "cpu/0/msr");
    // The name is allocated for the caller, who must free it.
    object_free(a);
    object_free(b);
}

}  // namespace
}  // namespace kern
