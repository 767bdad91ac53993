// Port permissions and the I/O privilege level of user programs, and local descriptor tables:
// bitmap lengths and the task-state copy, ranges that wrap, levels compared unsigned; LDT
// growth, reads past the table, clearing, and segments only of privilege 3.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/sized_alloc.h"
#include "x86/ioperm.h"
#include "x86/ldt.h"
#include "x86/register_frame.h"
#include "x86/user_desc.h"

namespace kern {
namespace {

class IoPermissionTest : public fake_slab_test {
protected:
    task_record task{};
    credentials plain{};   // root's, less the raw-I/O capability
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        task.stack = current_thread();
        task.real_credentials = task.active_credentials = &initial_credentials;
        plain = initial_credentials;
        plain.cap_effective.word[0] &= ~(1u << capability_sys_rawio);
        this_cpu(running_task) = &task;
        std::memset(this_cpu(cpu_tss).io_bitmap, 0xff, io_bitmap_bytes_max);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        if (task.arch.io_bitmap) object_free(task.arch.io_bitmap);
        thread_flag_clear(current_thread(), tif_io_bitmap);
        current_thread()->user_address_limit = saved_limit;
        this_cpu(running_task) = nullptr;
    }
    const u8* tss() { return this_cpu(cpu_tss).io_bitmap; }
};

TEST_F(IoPermissionTest, BitmapLengthFollowsTheHighestOpenPortAndTheCopyClosesOldOnes) {
    ASSERT_EQ(port_permission_call(0x3f8, 8, 1), 0);
    EXPECT_TRUE(thread_flag_test(current_thread(), tif_io_bitmap));
    EXPECT_EQ(task.arch.io_bitmap_bytes, 128u);  // port 0x3ff lies in word 31
    EXPECT_EQ(tss()[0x3f8 / 8], 0x00);
    EXPECT_EQ(tss()[0x3f0 / 8], 0xff);
    std::vector<u8> junk(128, 0);
    std::memcpy(this_cpu(cpu_tss).io_bitmap, junk.data(), 64);  // stale bytes the copy must cover
    ASSERT_EQ(port_permission_call(0x3f8, 8, 0), 0);
    EXPECT_EQ(task.arch.io_bitmap_bytes, 4u);
    for (u32 i = 0; i < 128; i++) ASSERT_EQ(tss()[i], 0xff) << i;
}

TEST_F(IoPermissionTest, RangesPastTheLastPortAndHighLevelsAreRefused) {
    struct { u32 from, num; int want; } ports[] = {
        {0xfff8, 8, 0}, {0xfff8, 9, -22}, {0x10000, 0, 0}, {0x10001, 0, -22}, {1, 0xffffffffu, -22},
        {0xffffffffu, 2, -22}};
    for (auto& c : ports) EXPECT_EQ(port_permission_call(c.from, c.num, 1), c.want) << c.from << "," << c.num;

    register_frame f = {};
    f.flags = 0x202;
    for (u32 level : {4u, 0xffffffffu, 0x80000000u}) {
        EXPECT_EQ(io_privilege_level_call(level, &f), -22) << level;
        EXPECT_EQ(f.flags, 0x202u);
    }
    EXPECT_EQ(io_privilege_level_call(3, &f), 0);
    EXPECT_EQ(f.flags, 0x3202u);
    EXPECT_EQ(io_privilege_level_call(1, &f), 0);
    EXPECT_EQ(f.flags, 0x1202u);
}

// Without raw I/O: opening ports or raising the level is refused, closing and lowering are not.
TEST_F(IoPermissionTest, RaisingNeedsTheRawIoCapability) {
    task.real_credentials = task.active_credentials = &plain;
    EXPECT_EQ(port_permission_call(0x70, 2, 1), -1);
    EXPECT_EQ(task.arch.io_bitmap, nullptr);
    EXPECT_EQ(port_permission_call(0x70, 2, 0), 0);
    EXPECT_EQ(task.arch.io_bitmap_bytes, 4u);
    register_frame f = {};
    f.flags = 0x1202;
    EXPECT_EQ(io_privilege_level_call(3, &f), -1);
    EXPECT_EQ(f.flags, 0x1202u);
    EXPECT_EQ(io_privilege_level_call(1, &f), 0);
    EXPECT_EQ(io_privilege_level_call(0, &f), 0);
    EXPECT_EQ(f.flags, 0x202u);
    EXPECT_EQ(io_privilege_level_call(4, &f), -22);  // the range check comes first
}

class LdtTest : public fake_slab_test {
protected:
    ldt_context ldt{};
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        ldt_context_init(&ldt, nullptr);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        ldt_context_release(&ldt);
        current_thread()->user_address_limit = saved_limit;
    }
    int write(u32 entry, u32 base, u32 limit, u32 flags, int function = 0x11, u32 size = 16) {
        static user_desc_record r;
        r = {entry, base, limit, flags};
        return ldt_syscall_on(&ldt, function, uptr(&r), size);
    }
};

TEST_F(LdtTest, WritesGrowTheTableByPagesAndKeepEarlierEntries) {
    ASSERT_EQ(write(0, 0x1000, 0xfff, ud_seg_32bit), 0);
    EXPECT_EQ(ldt.ldt_entry_count, 512u);
    u64 first = ldt.ldt_table[0];
    EXPECT_EQ((first >> 40) & 0xff, 0xf2u);  // present, privilege 3, data, writable
    ASSERT_EQ(write(600, 0x2000, 0xfff, ud_seg_32bit | (2u << ud_contents_shift)), 0);
    EXPECT_EQ(ldt.ldt_entry_count, 1024u);
    EXPECT_EQ(ldt.ldt_table[0], first);
    EXPECT_EQ((ldt.ldt_table[600] >> 40) & 0xff, 0xfau);  // code, privilege 3
    ASSERT_EQ(write(8191, 0, 0xf, 0), 0);
    EXPECT_EQ(ldt.ldt_entry_count, 8192u);

    ldt_context copy{};
    ldt_context_init(&copy, nullptr);
    ASSERT_EQ(ldt_copy_into(&copy, &ldt), 0);
    EXPECT_EQ(copy.ldt_entry_count, 8192u);
    EXPECT_EQ(0, std::memcmp(copy.ldt_table, ldt.ldt_table, 8192 * 8));
    ldt_context_release(&copy);
}

TEST_F(LdtTest, ReadsFillPastTheTableAndEmptyRecordsClear) {
    std::vector<u8> buf(0x2000, 0xaa);
    EXPECT_EQ(ldt_syscall_on(&ldt, 0, uptr(buf.data()), 64), 0) << "no table yet";
    ASSERT_EQ(write(1, 0x1000, 0xfff, ud_seg_32bit), 0);
    EXPECT_EQ(ldt_syscall_on(&ldt, 0, uptr(buf.data()), 0x2000), 0x2000);
    for (u32 i = 512 * 8; i < 0x2000; i++) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_NE(0, std::memcmp(buf.data() + 8, std::vector<u8>(8, 0).data(), 8));
    ASSERT_EQ(write(1, 0, 0, ud_empty_flags), 0);
    EXPECT_EQ(ldt.ldt_table[1], 0u);
    // The old form clears on base and limit 0 alone.
    ASSERT_EQ(write(2, 0x1000, 0xfff, ud_seg_32bit), 0);
    ASSERT_EQ(write(2, 0, 0, ud_seg_32bit, 1), 0);
    EXPECT_EQ(ldt.ldt_table[2], 0u);
    std::fill(buf.begin(), buf.end(), 0xaa);
    EXPECT_EQ(ldt_syscall_on(&ldt, 2, uptr(buf.data()), 100), 40);
    EXPECT_EQ(buf[39], 0);
    EXPECT_EQ(buf[40], 0xaa);
}

TEST_F(LdtTest, BadRecordsAreRefusedWithoutAnyChange) {
    const u32 conforming = 3u << ud_contents_shift;
    EXPECT_EQ(write(0, 1, 1, 0, 0x11, 15), -22);
    EXPECT_EQ(write(8192, 1, 1, 0), -22);
    EXPECT_EQ(write(0, 1, 1, conforming, 1), -22);
    EXPECT_EQ(write(0, 1, 1, conforming, 0x11), -22);
    EXPECT_EQ(ldt.ldt_entry_count, 0u);
    EXPECT_EQ(write(0, 1, 1, conforming | ud_seg_not_present, 0x11), 0);
    EXPECT_EQ(ldt_syscall_on(&ldt, 3, 0, 0), -38);
    EXPECT_EQ(ldt_syscall_on(&ldt, 0x12, 0, 0), -38);
    current_thread()->user_address_limit = 0xbfffffff;
    EXPECT_EQ(ldt_syscall_on(&ldt, 0x11, 0xc0001000, 16), -14);
    EXPECT_EQ(ldt.ldt_table[0] >> 47 & 1, 0u) << "the not-present entry stays as written";
}

}  // namespace
}  // namespace kern
