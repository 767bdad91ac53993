// Watch descriptors on a mounted in-memory tree: the records the name-space and file calls
// produce, name padding, merging, one-shot watches, overflow, identifiers, reads that do not
// fit, and the end of a watch.
#include "vfs/events/tests/notify_fixture.h"
#include "vfs/names/attr_calls.h"

namespace kern {
namespace {

using recs = std::vector<watch_record>;

TEST_F(notify_test, directory_watch_reports_names_with_paired_rename_cookies) {
    ASSERT_EQ(mkdir_call(user("/d"), 0755), 0);
    ASSERT_EQ(mkdir_call(user("/e"), 0755), 0);
    int fd = instance();
    ASSERT_GE(fd, 0);
    long d = watch(fd, "/d", 0xfff);
    long e = watch(fd, "/e", 0xfff);
    ASSERT_EQ(d, 1);
    ASSERT_EQ(e, 2);
    ASSERT_EQ(make_file("/d/f"), 0);
    ASSERT_EQ(write_file("/d/f", "hello"), 5);
    ASSERT_EQ(rename_call(user("/d/f"), user("/d/g", 1)), 0);
    ASSERT_EQ(rename_call(user("/d/g"), user("/e/h", 1)), 0);
    ASSERT_EQ(mkdir_call(user("/e/sub"), 0755), 0);
    ASSERT_EQ(unlink_call(user("/e/h")), 0);
    recs got = records(fd);
    ASSERT_EQ(got.size(), 10u);
    recs want = {
        {1, 0x100, 0, "f", 16},        {1, 0x20, 0, "f", 16}, {1, 0x2, 0, "f", 16},
        {1, 0x8, 0, "f", 16},          {1, 0x40, got[4].cookie, "f", 16},
        {1, 0x80, got[4].cookie, "g", 16}, {1, 0x40, got[6].cookie, "g", 16},
        {2, 0x80, got[6].cookie, "h", 16}, {2, 0x40000100, 0, "sub", 16},
        {2, 0x200, 0, "h", 16},
    };
    EXPECT_EQ(got, want);
    EXPECT_NE(got[4].cookie, 0u);
    EXPECT_NE(got[4].cookie, got[6].cookie);
    EXPECT_EQ(close_call(fd), 0);
}

TEST_F(notify_test, names_pad_to_sixteen_and_equal_events_in_a_row_merge) {
    ASSERT_EQ(mkdir_call(user("/d"), 0755), 0);
    int fd = instance();
    ASSERT_EQ(watch(fd, "/d", 0x100 | 0x2), 1);
    ASSERT_EQ(make_file("/d/abcdefghijklmnop"), 0);   // 16 bytes of name: 32
    ASSERT_EQ(make_file("/d/abcdefghijklmno"), 0);     // 15: 16
    for (int k = 0; k < 3; ++k) ASSERT_EQ(write_file("/d/abcdefghijklmno", "x"), 1);
    ASSERT_EQ(write_file("/d/abcdefghijklmnop", "x"), 1);
    ASSERT_EQ(write_file("/d/abcdefghijklmno", "x"), 1);
    u32 pending = 0;
    open_file* f = table->current->files[fd];
    ASSERT_EQ(f->ops->ioctl(f, 0x541b, uptr(&pending)), 0);
    recs got = records(fd);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].length, 32u);
    EXPECT_EQ(got[1].length, 16u);
    EXPECT_EQ(got[2], (watch_record{1, 0x2, 0, "abcdefghijklmno", 0}));
    EXPECT_EQ(got[3], (watch_record{1, 0x2, 0, "abcdefghijklmnop", 0}));
    EXPECT_EQ(got[4], (watch_record{1, 0x2, 0, "abcdefghijklmno", 0}));
    EXPECT_EQ(pending, 16u * 5 + 32 + 16 + 16 + 32 + 16);
}

TEST_F(notify_test, a_read_too_small_for_the_first_record_leaves_it_queued) {
    ASSERT_EQ(make_file("/f"), 0);
    int fd = instance();
    ASSERT_EQ(watch(fd, "/f", 0x4), 1);
    ASSERT_EQ(chmod_call(user("/f"), 0600), 0);
    ASSERT_EQ(chmod_call(user("/f"), 0644), 0);  // equal to the last: merged
    ASSERT_EQ(make_file("/g"), 0);
    long r = 0;
    EXPECT_TRUE(records(fd, 15, &r).empty());
    EXPECT_EQ(r, -22);
    EXPECT_EQ(records(fd, 16), (recs{{1, 0x4, 0, "", 0}}));
    EXPECT_TRUE(records(fd, 16, &r).empty());
    EXPECT_EQ(r, -11);
}

TEST_F(notify_test, watches_are_updated_combined_one_shot_and_removed) {
    ASSERT_EQ(make_file("/f"), 0);
    int fd = instance();
    ASSERT_EQ(watch(fd, "/f", 0x2), 1);
    EXPECT_EQ(watch(fd, "/f", 0x4), 1);  // replaces the mask
    inode_record* f = at("/f");
    EXPECT_EQ(f->notify_mask & 0xfff, 0x4u);
    EXPECT_EQ(watch(fd, "/f", 0x20000000 | 0x2), 1);  // adds to it
    EXPECT_EQ(f->notify_mask & 0xfff, 0x6u);
    EXPECT_EQ(watch(fd, "/f", 0x80000000 | 0x2), 1);  // one-shot modify only
    ASSERT_EQ(write_file("/f", "a"), 1);
    ASSERT_EQ(write_file("/f", "b"), 1);
    EXPECT_EQ(records(fd), (recs{{1, 0x2, 0, "", 0}, {1, 0x8000, 0, "", 0}}));
    EXPECT_EQ(f->notify_mask, 0u);
    // A removed watch's id is unknown afterwards; a new watch takes the next id.
    ASSERT_EQ(watch(fd, "/f", 0x2), 2);
    EXPECT_EQ(watch_remove_call(fd, 2), 0);
    EXPECT_EQ(watch_remove_call(fd, 2), -22);
    EXPECT_EQ(records(fd), (recs{{2, 0x8000, 0, "", 0}}));
    EXPECT_EQ(self->active_credentials->user->notify_watches, 0);
}

TEST_F(notify_test, bad_calls_answer_with_their_errors) {
    ASSERT_EQ(make_file("/f"), 0);
    int fd = instance();
    EXPECT_EQ(watch_notify_init_flags_call(0x1), -22);
    EXPECT_EQ(watch_add_call(77, user("/f"), 0x2), -9);
    long counter = open_call(user("/f"), 0, 0);
    EXPECT_EQ(watch_add_call(int(counter), user("/f"), 0x2), -22);
    EXPECT_EQ(watch(fd, "/nothing", 0x2), -2);
    EXPECT_EQ(watch(fd, "/f", 0x01000000 | 0x2), -20);
    EXPECT_EQ(watch_remove_call(fd, -1), -22);
    EXPECT_EQ(watch_remove_call(77, 1), -9);
    open_file* f = table->current->files[fd];
    EXPECT_EQ(f->ops->ioctl(f, 0x5401, 0), -25);
    s32 saved = watch_max_watches;
    watch_max_watches = 0;
    EXPECT_EQ(watch(fd, "/f", 0x2), -28);
    watch_max_watches = saved;
    saved = watch_max_instances;
    watch_max_instances = 1;
    EXPECT_EQ(instance(), -24);
    watch_max_instances = saved;
    EXPECT_EQ(self->active_credentials->user->notify_instances, 1);
}

TEST_F(notify_test, a_full_queue_ends_in_one_overflow_record) {
    ASSERT_EQ(mkdir_call(user("/d"), 0755), 0);
    int fd = instance();
    group(fd)->max_queue_length = 2;
    ASSERT_EQ(watch(fd, "/d", 0x100), 1);
    for (const char* n : {"/d/a", "/d/b", "/d/c", "/d/e", "/d/g"}) ASSERT_EQ(make_file(n), 0);
    EXPECT_EQ(group(fd)->queue_length, 3u);
    EXPECT_EQ(records(fd), (recs{{1, 0x100, 0, "a", 0}, {1, 0x100, 0, "b", 0}, {-1, 0x4000, 0, "", 0}}));
}

// Identifiers climb from the last one handed out; after the largest they start again at 1
// rather than asking for a negative one.
TEST_F(notify_test, identifiers_wrap_to_one_after_the_largest) {
    ASSERT_EQ(make_file("/f"), 0);
    ASSERT_EQ(make_file("/g"), 0);
    int fd = instance();
    ASSERT_EQ(watch(fd, "/f", 0x2), 1);
    group(fd)->watch.last_id = 0x7fffffff;
    EXPECT_EQ(watch(fd, "/g", 0x2), 2);
}

// A watch that loses the race for its inode gives its id back while it is still whole, even
// when the reaper dropped the failed mark's list reference first.
int racing_fd;
char racing_path[] = "/f";
void add_competitor() {
    fs_event_reaper_wake_hook = [] { fs_event_mark_reaper_run(); };
    watch_add_race_hook = nullptr;
    EXPECT_EQ(watch_add_call(racing_fd, racing_path, 0x4), 2);
}

TEST_F(notify_test, a_watch_losing_the_race_for_its_inode_returns_the_winner) {
    ASSERT_EQ(make_file("/f"), 0);
    int fd = instance();
    racing_fd = fd;
    watch_add_race_hook = add_competitor;
    EXPECT_EQ(watch(fd, "/f", 0x2), 2);
    EXPECT_EQ(watch_add_race_hook, nullptr);
    EXPECT_EQ(at("/f")->notify_mask & 0xfff, 0x2u);
    EXPECT_EQ(self->active_credentials->user->notify_watches, 1);
}

// An add that found the inode's mark and lost it before taking its lock (a one-shot delivery,
// a removal from another thread, the inode's end) finds the mark dead: it must look again and
// make a watch of its own, never pin the destroyed mark's missing inode.
enum class mark_end { one_shot_delivery, removal, inode_end };
mark_end ending;
int ending_fd;
void end_found_mark(notify_mark* m) {
    notify_mark_found_hook = nullptr;
    switch (ending) {
    case mark_end::one_shot_delivery: {
        long fd = open_call(racing_path, 1, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write_call(u32(fd), "x", 1), 1);
        close_call(int(fd));
        break;
    }
    case mark_end::removal:
        ASSERT_EQ(watch_remove_call(ending_fd, reinterpret_cast<watch_mark*>(m)->id), 0);
        break;
    case mark_end::inode_end:
        fs_event_inode_teardown(m->inode);
        break;
    }
    EXPECT_FALSE(m->flags & mark_flag_alive);
}

TEST_F(notify_test, an_add_whose_found_mark_is_destroyed_before_its_lock_makes_a_new_watch) {
    for (mark_end how : {mark_end::one_shot_delivery, mark_end::removal, mark_end::inode_end}) {
        SCOPED_TRACE(int(how));
        ASSERT_EQ(make_file("/f"), 0);
        inode_record* f = at("/f");
        s32 uses = f->use_count;
        int fd = instance();
        ASSERT_EQ(watch(fd, "/f", 0x80000000 | 0x2), 1);
        EXPECT_EQ(f->use_count, uses + 1);
        ending = how;
        ending_fd = fd;
        notify_mark_found_hook = end_found_mark;
        EXPECT_EQ(watch(fd, "/f", 0x20000000 | 0x4), 2);
        EXPECT_EQ(notify_mark_found_hook, nullptr);
        EXPECT_EQ(f->notify_mask & 0xfff, 0x4u);  // the new watch's own mask, nothing added
        EXPECT_EQ(f->use_count, uses + 1);        // the dead mark's pin went, the new one's came
        recs got = records(fd);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (watch_record{1, 0x8000, 0, "", 0}));
        EXPECT_EQ(self->active_credentials->user->notify_watches, 1);
        EXPECT_EQ(close_call(fd), 0);
        EXPECT_EQ(f->use_count, uses);
        while (fs_event_mark_reaper_run()) {}
        ASSERT_EQ(unlink_call(user("/f")), 0);
    }
}

TEST_F(notify_test, watches_end_with_the_inode_and_with_the_instance) {
    ASSERT_EQ(make_file("/f"), 0);
    int fd = instance();
    ASSERT_EQ(watch(fd, "/f", 0xfff), 1);
    ASSERT_EQ(unlink_call(user("/f")), 0);
    EXPECT_EQ(records(fd), (recs{{1, 0x4, 0, "", 0}, {1, 0x400, 0, "", 0}, {1, 0x8000, 0, "", 0}}));
    ASSERT_EQ(make_file("/g"), 0);
    ASSERT_EQ(watch(fd, "/g", 0xfff), 2);
    inode_record* g = at("/g");
    s32 uses = g->use_count;
    EXPECT_EQ(close_call(fd), 0);
    EXPECT_EQ(g->use_count, uses - 1);  // the watch's pin went with it
    EXPECT_EQ(g->notify_mask, 0u);
    EXPECT_EQ(self->active_credentials->user->notify_watches, 0);
    EXPECT_EQ(self->active_credentials->user->notify_instances, 0);
}

TEST_F(notify_test, opens_with_the_no_notify_mode_and_path_only_raise_nothing) {
    ASSERT_EQ(make_file("/f"), 0);
    int fd = instance();
    ASSERT_EQ(watch(fd, "/f", 0xfff), 1);
    long r = open_call(user("/f"), 0, 0);
    ASSERT_GE(r, 0);
    table->current->files[r]->mode |= file_mode_no_notify;
    EXPECT_EQ(read_call(u32(r), reinterpret_cast<char*>(buf), 10), 0);
    close_call(int(r));
    long ok = 0;
    EXPECT_EQ(records(fd, sizeof buf, &ok), (recs{{1, 0x20, 0, "", 0}}));
}

}  // namespace
}  // namespace kern
