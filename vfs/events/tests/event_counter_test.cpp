/*
 * Drives event counters through the descriptor calls and the file operations behind them, checking
 * the 64-bit count, the poll bits and the error codes. Some tests also reach the context through
 * the file's private data, to change or inspect the count directly. Blocking calls never reach a
 * scheduler: the fixture's hook runs events_sleep_step instead, so a step must be set before the
 * call and must bring about what ends the wait.
 */
#include "vfs/events/event_counter.h"

#include "vfs/events/tests/events_fixture.h"

namespace kern {
namespace {

class event_counter_test : public events_test {};

TEST_F(event_counter_test, poll_mask_follows_the_count) {
    struct {
        u64 count;
        // Bit 0x1 needs a non-zero count, 0x4 needs room to add at least 1 while staying below the
        // maximum, and 0x8 marks the maximum itself. The 1ull << 40 row has a zero low half, so it
        // fails if the count is cut to 32 bits.
        u32 mask;
    } cases[] = {{0, 0x4}, {event_counter_max, 0x9}, {event_counter_max - 1, 0x1}, {1, 0x5}, {1ull << 40, 0x5}};
    for (auto c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(event_counter_poll_mask(c.count), c.mask);
    }
    int fd = int(event_counter_fd_call(0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(poll_of(fd), 0x4u);
    EXPECT_EQ(write_u64(fd, 7), 8);
    EXPECT_EQ(poll_of(fd), 0x5u);
}

TEST_F(event_counter_test, creation_checks_flags_and_names_the_file) {
    EXPECT_EQ(event_counter_fd_flags_call(0, 0x2), -22);
    EXPECT_EQ(event_counter_fd_flags_call(0, 0x40), -22);
    int fd = int(event_counter_fd_flags_call(5, 0x80801));
    ASSERT_GE(fd, 0);
    open_file* f = file_of(fd);
    EXPECT_EQ(f->status_flags, 0x802u);  // read-write and non-blocking, close-on-exec kept apart
    EXPECT_TRUE(fd_cloexec_get(u32(fd)));
    EXPECT_EQ(f->path.mount->sb->magic, anon_inode_fs_magic);
    EXPECT_EQ(f->inode->mode, 0600);
    // One inode for every anonymous file.
    int other = int(event_counter_fd_call(0));
    EXPECT_EQ(file_of(other)->inode, f->inode);
}

TEST_F(event_counter_test, reads_take_all_or_one_at_a_time) {
    int fd = int(event_counter_fd_flags_call(3, 0x800));
    EXPECT_EQ(read_fd(fd, 7), -22);
    EXPECT_EQ(read_fd(fd, 8), 8);
    EXPECT_EQ(u64_at(), 3u);
    EXPECT_EQ(read_fd(fd, 8), -11);

    int sem = int(event_counter_fd_flags_call(3, 0x801));
    // With flag 0x1 each read takes 1, so a count of 3 serves three reads and the fourth gets -11.
    // The 16-byte buffer still receives only 8 bytes.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(read_fd(sem, 16), 8);
        EXPECT_EQ(u64_at(), 1u);
    }
    EXPECT_EQ(read_fd(sem, 8), -11);
}

TEST_F(event_counter_test, writes_refuse_all_ones_and_block_until_the_sum_fits) {
    int nb = int(event_counter_fd_flags_call(1, 0x800));
    EXPECT_EQ(write_u64(nb, ~0ull), -22);
    EXPECT_EQ(write_u64(nb, 1, 7), -22);
    // 1 + (max - 1) would reach the maximum, which a write may not do; only event_counter_signal
    // gets there.
    EXPECT_EQ(write_u64(nb, event_counter_max - 1), -11);
    EXPECT_EQ(file_of(nb)->ops->write(file_of(nb), reinterpret_cast<char*>(user_bad), 8, nullptr), -14);

    // Blocking: the writer sleeps until a reader drains the counter.
    int fd = int(event_counter_fd_call(1));
    auto* c = static_cast<event_counter_context*>(file_of(fd)->private_data);
    // The step takes the 1 that is in the way, so the retried sum is 0 + (max - 1) and fits after
    // a single sleep.
    events_sleep_step = [&] {
        u64 taken;
        EXPECT_EQ(event_counter_read_core(c, true, &taken), 0);
    };
    EXPECT_EQ(write_u64(fd, event_counter_max - 1), 8);
    EXPECT_EQ(events_sleeps, 1);
    EXPECT_EQ(c->count, event_counter_max - 1);
    EXPECT_EQ(poll_of(fd), 0x1u);
}

TEST_F(event_counter_test, a_blocked_read_ends_with_a_signal_or_a_kernel_signal) {
    int fd = int(event_counter_fd_call(0));
    auto* c = static_cast<event_counter_context*>(file_of(fd)->private_data);
    events_sleep_step = [&] { EXPECT_EQ(event_counter_signal(c, 4), 4); };
    EXPECT_EQ(read_fd(fd, 8), 8);
    EXPECT_EQ(u64_at(), 4u);
    // The previous read left the count at 0, so this one sleeps too, and the pending signal ends
    // it without data.
    events_sleep_step = [&] { signal_pending(true); };
    EXPECT_EQ(read_fd(fd, 8), -512);
    signal_pending(false);
}

TEST_F(event_counter_test, kernel_signalling_clamps_and_references_hold_the_context) {
    int fd = int(event_counter_fd_call(0));
    event_counter_context* c = event_counter_context_get(fd);
    ASSERT_FALSE(is_err(c));
    EXPECT_EQ(event_counter_signal(c, -1), -22);
    c->count = event_counter_max - 2;
    // Only 2 of the 10 fit above max - 2, and the return value is the amount really added.
    EXPECT_EQ(event_counter_signal(c, 10), 2);
    EXPECT_EQ(c->count, event_counter_max);
    EXPECT_EQ(poll_of(fd), 0x9u);

    EXPECT_EQ(long(event_counter_context_get(99)), -9);
    int other = open_at(0, 0, file_mode_read);
    EXPECT_EQ(long(event_counter_context_get(other)), -22);
    EXPECT_EQ(long(event_counter_file_get(other)), -22);

    // The context outlives the descriptor while a reference is held.
    ASSERT_EQ(close_call(fd), 0);
    EXPECT_EQ(c->use_count, 1);
    // Drops the last reference, so c must not be used after this.
    event_counter_context_put(c);
}

TEST_F(event_counter_test, wait_remove_takes_as_a_nonblocking_read) {
    int fd = int(event_counter_fd_flags_call(2, 0x1));
    auto* c = static_cast<event_counter_context*>(file_of(fd)->private_data);
    wait_entry_record w;
    wait_entry_init(&w, self, wait_entry_default_wake);
    wait_entry_add(&c->queue, &w);
    u64 n = 0;
    // Takes 1 of the 2 and unlinks the entry, which lives on this stack frame and must not stay
    // queued.
    EXPECT_EQ(event_counter_wait_remove(c, &w, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(list_empty(&w.link));
    c->count = 0;
    EXPECT_EQ(event_counter_wait_remove(c, &w, &n), -11);
    EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace kern
