// TLS descriptors: record round trip, the free-slot search and its -3, clearing by an empty
// record, entry and register-set bounds, and faults that leave the task as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "core/process/task_record.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

// The calls that take no task act on the running one, so the fixture makes its own task current on
// this CPU for each test and puts the thread's address limit back afterwards.
class TlsTest : public ::testing::Test {
protected:
    task_record task{};
    u32 saved_limit = 0;
    void SetUp() override {
        this_cpu(running_task) = &task;
        saved_limit = current_thread()->user_address_limit;
        // With the limit at its top, records on the test's own stack pass as user memory.
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        this_cpu(running_task) = nullptr;
        current_thread()->user_address_limit = saved_limit;
    }
    static uptr at(user_desc_record* r) { return uptr(r); }
};

TEST_F(TlsTest, RecordsRoundTripThroughTheDescriptorAndTheCpusTable) {
    const user_desc_record cases[] = {
        {6, 0x12345678, 0xfffff, ud_seg_32bit | ud_limit_in_pages | ud_useable},
        {7, 0xb0001000, 0x00fff, ud_seg_32bit | (1u << ud_contents_shift) | ud_read_exec_only},
        {8, 0x00400000, 0x12345, (2u << ud_contents_shift) | ud_seg_not_present},
    };
    for (const user_desc_record& c : cases) {
        user_desc_record in = c, out = {};
        ASSERT_EQ(tls_descriptor_set(&task, s32(c.entry_number), at(&in), false), 0);
        // Slots count from entry 6, so entry 8 lands in slot 2.
        u64 d = task.arch.tls_descriptors[c.entry_number - 6];
        EXPECT_EQ((d >> 45) & 3, 3u) << "privilege 3";
        EXPECT_TRUE((d >> 44) & 1) << "code or data";
        EXPECT_EQ(this_cpu(cpu_gdt_page).entries[c.entry_number], d) << "the running task's entries are loaded";
        // The entry number is the one input of the read; base, limit and flags must come back out
        // of the packed descriptor for the whole-record compare to hold.
        out.entry_number = c.entry_number;
        ASSERT_EQ(thread_area_get_call(at(&out)), 0);
        EXPECT_EQ(0, std::memcmp(&out, &c, sizeof(c))) << c.entry_number;
    }
    EXPECT_EQ(tls_regset_active(&task), 3);
}

TEST_F(TlsTest, FreeSlotSearchWritesTheEntryBackUntilAllThreeAreTaken) {
    user_desc_record r = {u32(-1), 0x1000, 0xff, ud_seg_32bit};
    for (u32 want : {6u, 7u, 8u}) {
        // The call has overwritten the -1 with the slot it chose. Left at 6, the next call would
        // rewrite entry 6 instead of searching.
        r.entry_number = u32(-1);
        ASSERT_EQ(thread_area_set_call(at(&r)), 0);
        EXPECT_EQ(r.entry_number, want);
    }
    r.entry_number = u32(-1);
    EXPECT_EQ(thread_area_set_call(at(&r)), -3);
    EXPECT_EQ(r.entry_number, u32(-1));
    // An empty record clears a slot, and the search finds it again.
    user_desc_record empty = {7, 0, 0, ud_empty_flags};
    ASSERT_EQ(thread_area_set_call(at(&empty)), 0);
    EXPECT_EQ(task.arch.tls_descriptors[1], 0u);
    r.entry_number = u32(-1);
    ASSERT_EQ(thread_area_set_call(at(&r)), 0);
    EXPECT_EQ(r.entry_number, 7u);
}

TEST_F(TlsTest, BadEntriesRangesAndFaultsChangeNothing) {
    task.arch.tls_descriptors[0] = 0x1234;
    // 5 and 9 lie just outside entries 6 to 8; 0x80000000 is negative when read as signed, yet is
    // not the -1 that asks for a search.
    for (u32 e : {5u, 9u, 0x80000000u}) {
        user_desc_record r = {e, 0x1000, 0xff, 0};
        EXPECT_EQ(thread_area_set_call(at(&r)), -22) << e;
        EXPECT_EQ(thread_area_get_call(at(&r)), -22) << e;
    }
    // Whole records inside the three entries only: position plus count at most 48 bytes.
    u8 buf[64] = {};
    // 8 and 24 split a 16-byte record, and 48 starts past the last one. In the final case 16 +
    // 0xfffffff0 wraps to 0 in 32 bits, so a check on the sum alone would accept it.
    struct { u32 pos, count; int want; } ranges[] = {
        {0, 48, 0}, {32, 16, 0}, {32, 32, -22}, {48, 0, -22}, {8, 16, -22}, {0, 24, -22}, {16, 0xfffffff0u, -22}};
    for (auto& c : ranges) {
        EXPECT_EQ(tls_regset_get(&task, c.pos, c.count, buf, nullptr), c.want) << c.pos << "+" << c.count;
        EXPECT_EQ(tls_regset_set(&task, c.pos, c.count, buf, nullptr) != 0, c.want != 0);
        // An accepted write replaces slot 0 from buf, so the marker is put back for the later
        // checks.
        if (c.want == 0) task.arch.tls_descriptors[0] = 0x1234;
    }
    current_thread()->user_address_limit = 0xbfffffff;
    auto* beyond = reinterpret_cast<user_desc_record*>(uptr(0xc0001000));
    EXPECT_EQ(thread_area_set_call(uptr(beyond)), -14);
    // A null kernel buffer makes the write take its records from the user address, now above the
    // lowered limit.
    EXPECT_EQ(tls_regset_set(&task, 0, 48, nullptr, beyond), -14);
    EXPECT_EQ(task.arch.tls_descriptors[0], 0x1234u);
}

}  // namespace
}  // namespace kern
