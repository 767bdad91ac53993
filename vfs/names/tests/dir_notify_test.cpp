// Directory change notification by signal: argument masks, one-shot and kept requests,
// combined requests from one table, renames, and the entry leaving with its file.
#include "base/vfs_security_hooks.h"
#include "vfs/events/tests/notify_fixture.h"
#include "vfs/names/dir_notify.h"
#include "vfs/pipes/fcntl.h"

namespace kern {
namespace {

// The policy hook sees every I/O signal about to go to the owner; refusing it keeps the
// signal itself out of the test.
int sigio_seen;
// The first two hooks let the requests through. count_sigio uses the comma operator: it raises the
// counter, then returns -13, so a signal is counted but refused.
int allow_fcntl(open_file*, u32, uptr) { return 0; }
int allow_owner(open_file*) { return 0; }
int count_sigio(task_record*, open_file_owner*, int) { return ++sigio_seen, -13; }
const file_control_hooks_record counting = {allow_fcntl, allow_owner, count_sigio};

// Each test starts with a directory /d holding one file f, and with /d open as dir. The hooks go
// in last, after the counter is cleared, so nothing done during set-up is counted; they come out
// before the base fixture is torn down.
class dir_notify_test : public notify_test {
protected:
    int dir = -1;
    void SetUp() override {
        notify_test::SetUp();
        self->thread_group_id = self->id_number;
        ASSERT_EQ(mkdir_call(user("/d"), 0755), 0);
        ASSERT_EQ(make_file("/d/f"), 0);
        dir = int(open_call(user("/d"), open_directory, 0));
        ASSERT_GE(dir, 0);
        sigio_seen = 0;
        file_control_hooks = &counting;
    }
    void TearDown() override {
        file_control_hooks = nullptr;
        notify_test::TearDown();
    }
    // Reading clears the counter, so each check covers only what happened since the one before.
    bool signalled() {
        bool s = sigio_seen > 0;
        sigio_seen = 0;
        return s;
    }
    u32 marked() { return at("/d")->notify_mask & ~fs_event_on_child; }
};

// Every mask carries 0x08000000, which marked() strips in the other tests. Argument bits add up:
// 0x80000003 joins the events of 0x1 and 0x2, and its top bit, which keeps a request armed, adds
// 0x20000000.
TEST_F(dir_notify_test, argument_bits_map_to_event_masks) {
    struct row {
        u32 argument, mask;
    } rows[] = {
        {0x1, 0x08000001},  {0x2, 0x08000002},          {0x4, 0x08000180}, {0x8, 0x08000240},
        {0x10, 0x18000000}, {0x20, 0x08000004}, {0x80000003, 0x28000003},
    };
    for (const row& r : rows) EXPECT_EQ(dir_notify_mask_of(r.argument), r.mask) << r.argument;
}

TEST_F(dir_notify_test, a_request_fires_once_unless_kept_armed) {
    ASSERT_EQ(fcntl_call(dir, 0x402, 0x4), 0);
    EXPECT_EQ(marked(), 0x180u);
    ASSERT_EQ(make_file("/d/g"), 0);
    EXPECT_TRUE(signalled());
    // The first creation used up the one-shot request, so a second one must stay silent.
    ASSERT_EQ(make_file("/d/h"), 0);
    EXPECT_FALSE(signalled());
    ASSERT_EQ(fcntl_call(dir, 0x402, 0x80000002), 0);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(write_file("/d/f", "x"), 1);
        EXPECT_TRUE(signalled());
    }
}

TEST_F(dir_notify_test, requests_of_one_table_combine_and_renames_reach_every_kind) {
    ASSERT_EQ(fcntl_call(dir, 0x402, 0x80000010), 0);
    ASSERT_EQ(fcntl_call(dir, 0x402, 0x80000008), 0);
    // The second request adds to the first instead of replacing it: 0x10000000 from argument 0x10
    // and 0x240 from 0x8 give 0x10000240.
    EXPECT_EQ(marked(), 0x10000240u);
    ASSERT_EQ(rename_call(user("/d/f"), user("/d/g", 1)), 0);
    EXPECT_TRUE(signalled());
    ASSERT_EQ(unlink_call(user("/d/g")), 0);
    EXPECT_TRUE(signalled());
}

TEST_F(dir_notify_test, closing_the_file_removes_its_entry_and_the_last_takes_the_mark) {
    ASSERT_EQ(fcntl_call(dir, 0x402, 0x80000004), 0);
    ASSERT_EQ(close_call(dir), 0);
    // Compares the raw mask, not marked(), so that a leftover on-child bit would fail the test
    // too.
    EXPECT_EQ(at("/d")->notify_mask, 0u);
    ASSERT_EQ(make_file("/d/g"), 0);
    EXPECT_FALSE(signalled());
}

TEST_F(dir_notify_test, bad_requests_are_refused) {
    long file = open_call(user("/d/f"), 0, 0);
    EXPECT_EQ(fcntl_call(int(file), 0x402, 0x4), -20);
    // Succeeds even on a regular file, which the request above was refused for.
    EXPECT_EQ(fcntl_call(int(file), 0x402, 0x80000000), 0);  // nothing asked: a removal
    dir_notify_enabled = 0;
    EXPECT_EQ(fcntl_call(dir, 0x402, 0x4), -22);
    // The switch is global, so it is put back for the tests that run afterwards.
    dir_notify_enabled = 1;
}

}  // namespace
}  // namespace kern
