// Handles with and without a journal, the buffer wrappers' failure paths, the error record
// and the reports, on an ext4 image's journal behind a host file device.
#include <gtest/gtest.h>

#include "core/process/task_record.h"
#include "ext4/mount/e4_error.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "ext4/journal2/tests/journal2_fixture.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

class e4_handle_test : public journal2_test {
protected:
    superblock_record* sb = nullptr;
    e4_fs_core core{};
    block_buffer* super = nullptr;

    // A volume record over the image: its superblock copy, the journal when `journal`.
    void mount(bool journal, u32 options = e4_opt_errors_cont | e4_opt_data_ordered) {
        bs = 1024;
        ASSERT_TRUE(s.make("-t ext4 -b 1024 -O ^metadata_csum", 16384));
        open_device();
        ASSERT_EQ(block_device_set_block_size(dev, bs), 0);
        sb = static_cast<superblock_record*>(calloc(1, sizeof(superblock_record)));
        wait_head_init(&sb->unfrozen_wait);
        strcpy(sb->id, "hostdisk");
        sb->private_data = &core;
        e4_fs_core_init(&core, sb);
        super = buffer_read_block(dev, 1, bs);
        ASSERT_NE(super, nullptr);
        core.super_buffer = super;
        core.disk = static_cast<e4_disk_superblock*>(buffer_address(super));
        core.device = dev;
        core.mount_options = options;
        if (journal) {
            ASSERT_NE(open_log(), nullptr);
            ASSERT_EQ(journal2_load(j), 0);
            j->owner = sb;
            core.journal = j;
        }
    }
    void TearDown() override {
        if (sb) {
            e4_fs_core_destroy(&core);
            if (j) {
                journal2_destroy(j);
                j = nullptr;
            }
            buffer_release(super);
            free(sb);
        }
        journal2_test::TearDown();
    }
    block_buffer* block(u64 n) { return buffer_read_block(dev, n, bs); }
    uptr handle_word() const { return reinterpret_cast<uptr>(current_task()->journal_handle); }
};

// Without a journal a handle is the task's nesting depth.
TEST_F(e4_handle_test, no_journal_handles_count_nesting) {
    mount(false);
    journal2_handle* a = e4_handle_start(sb, 4);
    journal2_handle* b = e4_handle_start(sb, 4);
    journal2_handle* c = e4_handle_start(sb, 4);
    EXPECT_EQ(reinterpret_cast<uptr>(a), 1u);
    EXPECT_EQ(reinterpret_cast<uptr>(b), 2u);
    EXPECT_EQ(reinterpret_cast<uptr>(c), 3u);
    EXPECT_EQ(e4_current_handle(), c);
    block_buffer* bb = block(5000);
    EXPECT_EQ(E4_JNL_WRITE_ACCESS(c, bb), 0);
    EXPECT_EQ(E4_JNL_DIRTY_METADATA(c, nullptr, bb), 0);
    EXPECT_TRUE(bb_test(bb, bb_dirty));
    buffer_release(bb);
    EXPECT_EQ(E4_HANDLE_STOP(c), 0);
    EXPECT_EQ(E4_HANDLE_STOP(b), 0);
    EXPECT_EQ(E4_HANDLE_STOP(a), 0);
    EXPECT_EQ(handle_word(), 0u);
    // A read-only volume starts none.
    sb->flags |= sb_read_only;
    EXPECT_EQ(ptr_err(e4_handle_start(sb, 1)), -30);
}

// A failed dirty-metadata call leaves the handle to its owner, who stops it (an earlier form
// stopped it inside the call, and the owner's stop then used a freed handle).
TEST_F(e4_handle_test, dirty_metadata_failure_leaves_the_handle_to_its_owner) {
    mount(true);
    journal2_handle* h = e4_handle_start(sb, 4);
    ASSERT_FALSE(is_err(h));
    block_buffer* bb = block(5000);
    ASSERT_EQ(E4_JNL_WRITE_ACCESS(h, bb), 0);
    e4_handle_abort_report("test", 1, "forced", bb, h, -5);
    EXPECT_LT(E4_JNL_DIRTY_METADATA(h, nullptr, bb), 0);
    buffer_release(bb);
    EXPECT_EQ(e4_current_handle(), h);
    EXPECT_EQ(h->error, -5);
    // The owner's stop is the handle's only one; its error is reported on the volume.
    EXPECT_EQ(E4_HANDLE_STOP(h), -5);
    EXPECT_EQ(handle_word(), 0u);
    EXPECT_EQ(core.disk->error_count, 1u);
    EXPECT_TRUE(logged("input/output failure"));
}

// The stop's report names the volume taken from the handle before it was freed.
TEST_F(e4_handle_test, stop_reports_an_error_with_the_volume_taken_first) {
    mount(true);
    journal2_handle* h = e4_handle_start(sb, 2);
    ASSERT_FALSE(is_err(h));
    h->error = -12;
    EXPECT_EQ(E4_HANDLE_STOP(h), -12);
    EXPECT_EQ(core.disk->error_count, 1u);
    EXPECT_TRUE(logged("out of memory"));
    EXPECT_TRUE(logged("hostdisk"));
}

// Inside a handle a nested forced commit waits only for what already commits: the running
// transaction holds the caller's own handle and could never finish.
TEST_F(e4_handle_test, nested_forced_commit_inside_a_handle_returns) {
    mount(true);
    ASSERT_EQ(commit({5001}, 1), 0);
    journal2_handle* h = e4_handle_start(sb, 4);
    ASSERT_FALSE(is_err(h));
    u32 running = h->transaction->tid;
    block_buffer* bb = block(5000);
    ASSERT_EQ(E4_JNL_WRITE_ACCESS(h, bb), 0);
    ASSERT_EQ(E4_JNL_DIRTY_METADATA(h, nullptr, bb), 0);
    buffer_release(bb);
    EXPECT_EQ(journal2_commit_nested_force(j), 0);  // nothing else commits: nothing to wait for
    EXPECT_EQ(e4_commit_force(sb), 0);               // the same from the volume's call
    EXPECT_EQ(h->transaction->tid, running);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    // Outside a handle the running transaction is committed.
    EXPECT_EQ(journal2_commit_nested_force(j), 1);
    EXPECT_FALSE(tid_after(running, j->commit_sequence));
}

// A journal that aborted behind the volume's back makes the next start abort the volume.
TEST_F(e4_handle_test, start_on_an_aborted_journal_makes_the_volume_read_only) {
    mount(true);
    journal2_abort(j, -5);
    EXPECT_EQ(ptr_err(e4_handle_start(sb, 1)), -30);
    EXPECT_TRUE(sb->flags & sb_read_only);
    EXPECT_TRUE(core.mount_flags & e4_mount_flag_aborted);
    EXPECT_STREQ(e4_error_text(sb, -30, nullptr), "journal aborted");
}

// The second abort report on a handle prints nothing more.
TEST_F(e4_handle_test, second_abort_report_is_silent) {
    mount(true);
    journal2_handle* h = e4_handle_start(sb, 1);
    ASSERT_FALSE(is_err(h));
    e4_handle_abort_report("first_site", 1, "op", nullptr, h, -5);
    e4_handle_abort_report("second_site", 2, "op", nullptr, h, -12);
    EXPECT_TRUE(logged("first_site"));
    EXPECT_FALSE(logged("second_site"));
    EXPECT_EQ(h->error, -5);
    EXPECT_EQ(E4_HANDLE_STOP(h), -5);
}

TEST_F(e4_handle_test, error_record_first_and_last) {
    mount(false);
    e4_disk_superblock* d = core.disk;
    d->last_error_inode = 12;
    e4_error_info_save(sb, "first_routine_with_a_name_longer_than_32", 10);
    EXPECT_EQ(d->error_count, 1u);
    EXPECT_TRUE(d->state & e4_state_errors);
    EXPECT_TRUE(core.mount_state & e4_state_errors);
    EXPECT_EQ(memcmp(d->first_error_function, "first_routine_with_a_name_longer", 32), 0);
    EXPECT_EQ(d->first_error_line, 10u);
    EXPECT_EQ(d->first_error_inode, 12u);
    EXPECT_NE(d->first_error_time, 0u);
    d->last_error_inode = 13;
    e4_error_info_save(sb, "second", 20);
    EXPECT_EQ(d->error_count, 2u);
    EXPECT_EQ(d->first_error_line, 10u);
    EXPECT_EQ(d->first_error_inode, 12u);
    EXPECT_EQ(d->last_error_line, 20u);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->last_error_function), "second");
}

// The first error arms a report a day later; later errors leave it; when it fires it reports
// the count and both records and arms the next day's.
TEST_F(e4_handle_test, daily_error_report) {
    wheel_base_init(0);
    mount(false);
    ASSERT_NE(core.error_timer.base_ref, 0u);
    EXPECT_FALSE(timer_pending(&core.error_timer));
    u32 start = u32(tick_count);
    e4_error_info_save(sb, "first_site", 10);
    ASSERT_TRUE(timer_pending(&core.error_timer));
    u32 due = core.error_timer.expiry;
    // A day of ticks, rounded up by at most the wheel's slack (1/256).
    EXPECT_GE(due - start, e4_error_report_ticks);
    EXPECT_LE(due - start, e4_error_report_ticks + e4_error_report_ticks / 256);
    tick_count = tick_count + 1000;
    e4_error_info_save(sb, "second_site", 20);
    EXPECT_EQ(core.error_timer.expiry, due);
    e2_log_text.clear();
    tick_count = (tick_count & ~0xffffffffull) | due;
    wheel_run_expired();
    EXPECT_TRUE(logged("error count since last check: 2")) << e2_log_text;
    EXPECT_TRUE(logged("first_site:10"));
    EXPECT_TRUE(logged("second_site:20"));
    ASSERT_TRUE(timer_pending(&core.error_timer));
    EXPECT_GE(core.error_timer.expiry - due, e4_error_report_ticks);
    e4_fs_core_destroy(&core);
    EXPECT_FALSE(timer_pending(&core.error_timer));
    wheel_base_init(0);
}

TEST_F(e4_handle_test, error_texts) {
    mount(false);
    char buf[16];
    EXPECT_STREQ(e4_error_text(sb, -5, nullptr), "input/output failure");
    EXPECT_STREQ(e4_error_text(sb, -12, nullptr), "out of memory");
    EXPECT_STREQ(e4_error_text(sb, -30, nullptr), "read-only file system");
    EXPECT_STREQ(e4_error_text(nullptr, -30, nullptr), "journal aborted");
    EXPECT_EQ(e4_error_text(sb, -28, nullptr), nullptr);
    EXPECT_STREQ(e4_error_text(sb, -28, buf), "error 28");
}

// With the continue behaviour an error records and reports; the volume stays writable and the
// journal runs on. With remount-read-only the volume goes read-only and the journal aborts.
TEST_F(e4_handle_test, error_policies) {
    mount(true);
    e4_fs_error(sb, "site", 7, "bad thing %d", 3);
    EXPECT_FALSE(sb->flags & sb_read_only);
    EXPECT_FALSE(j->flags & journal2_flag_aborted);
    EXPECT_TRUE(logged("bad thing 3"));
    EXPECT_EQ(core.disk->error_count, 1u);
    // What was written to disk carries the record.
    e4_disk_superblock on_disk = s.superblock();
    EXPECT_EQ(on_disk.error_count, 1u);
    core.mount_options = e4_opt_errors_ro | e4_opt_data_ordered;
    E4_ERROR_STD(sb, -5);
    EXPECT_TRUE(sb->flags & sb_read_only);
    EXPECT_TRUE(j->flags & journal2_flag_aborted);
    // A read-only refusal outside any handle is no error of the volume.
    E4_ERROR_STD(sb, -30);
    EXPECT_EQ(core.disk->error_count, 2u);
}

// Callbacks of a transaction run after its commit, with the aborted flag clear.
TEST_F(e4_handle_test, commit_callbacks_run_after_the_commit) {
    mount(true);
    journal2_commit_callback_set(j, e4_commit_callback);
    static int ran, aborted_seen;
    ran = 0;
    aborted_seen = -1;
    struct entry_with_state {
        e4_journal_callback_entry e;
        u32 committed_when_run;
    } entries[2];
    static journal2_journal* jj;
    jj = j;
    journal2_handle* h = e4_handle_start(sb, 2);
    ASSERT_FALSE(is_err(h));
    for (auto& x : entries)
        journal2_callback_add(h, &x.e, [](superblock_record*, e4_journal_callback_entry* e, int aborted) {
            ran++;
            aborted_seen = aborted;
            reinterpret_cast<entry_with_state*>(e)->committed_when_run = jj->commit_sequence;
        });
    u32 tid = h->transaction->tid;
    h->flags |= j1_handle_sync;
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(aborted_seen, 0);
    // Run once the commit block was down, before the commit counted as done.
    EXPECT_EQ(entries[0].committed_when_run, tid - 1);
}

}  // namespace
}  // namespace kern
