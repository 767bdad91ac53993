// The notification core with recording groups: which marks hear an event (masks, ignored
// masks, modification, priorities across inode and mount lists), and marks freed only by the
// reaper after destruction.
#include "vfs/events/tests/notify_fixture.h"

namespace kern {
namespace {

struct heard {
    notify_group* group;
    u32 mask;
};
std::vector<heard> log;
int freed;

int record_event(notify_group* g, notify_mark*, notify_mark*, notify_event* e) {
    log.push_back({g, e->mask});
    return 0;
}
const notify_group_ops recording_ops = {.handle_event = record_event};

void free_mark(notify_mark* m) {
    ++freed;
    object_free(m);
}

class notify_core_test : public notify_test {
protected:
    std::vector<notify_group*> groups;
    void SetUp() override {
        notify_test::SetUp();
        log.clear();
        freed = 0;
        ASSERT_EQ(make_file("/f"), 0);
        ASSERT_EQ(path_lookup_kernel("/f", 0, &path), 0);
    }
    void TearDown() override {
        path_drop(&path);
        for (notify_group* g : groups) notify_group_put(g);
        notify_test::TearDown();
    }
    path_pair path{};
    inode_record* inode() { return path.entry->inode; }
    mount_record* mnt() { return mount_of(path.mount); }
    notify_group* new_group(u32 priority) {
        notify_group* g = notify_group_alloc(&recording_ops);
        g->priority = priority;
        groups.push_back(g);
        return g;
    }
    notify_mark* mark(notify_group* g, bool on_mount, u32 mask, u32 ignored = 0, u32 flags = 0) {
        auto* m = static_cast<notify_mark*>(sized_alloc(sizeof(notify_mark), alloc_kernel));
        notify_mark_init(m, free_mark);
        m->mask = mask;
        m->ignored_mask = ignored;
        m->flags = flags;
        EXPECT_EQ(notify_mark_add(m, g, on_mount ? nullptr : inode(), on_mount ? mnt() : nullptr, false), 0);
        notify_mark_drop(m);
        return m;
    }
    void send(u32 mask) { fs_event_dispatch(inode(), mask, &path, fs_event_data_path, nullptr, 0); }
};

TEST_F(notify_core_test, masks_and_ignored_masks_decide_who_hears) {
    struct row {
        u32 inode_mask, inode_ignored, mount_mask, mount_ignored, event;
        bool heard;
    } rows[] = {
        {0x1, 0, 0, 0, 0x1, true},
        {0x1, 0, 0, 0, 0x20, false},
        {0x1, 0x1, 0, 0, 0x1, false},
        {0, 0, 0x1, 0, 0x1, true},
        {0, 0, 0x1, 0x1, 0x1, false},
        {0, 0x1, 0x1, 0, 0x1, false},  // the inode mark's ignored mask covers its mount mark
        {0x2, 0x2, 0, 0, 0x2, true},   // modification clears the ignored mask first
    };
    for (const row& r : rows) {
        notify_group* g = new_group(0);
        if (r.inode_mask || r.inode_ignored) mark(g, false, r.inode_mask, r.inode_ignored);
        if (r.mount_mask || r.mount_ignored) mark(g, true, r.mount_mask, r.mount_ignored);
        log.clear();
        send(r.event);
        EXPECT_EQ(log.size(), r.heard ? 1u : 0u) << r.inode_mask << " " << r.mount_mask << " " << r.event;
        notify_group_marks_clear_all(g);
    }
}

TEST_F(notify_core_test, modification_clears_ignored_masks_unless_they_survive_it) {
    notify_group* g = new_group(0);
    notify_mark* keeps = mark(g, false, 0x1, 0x1, mark_flag_ignored_survives);
    notify_mark* loses = mark(new_group(0), true, 0x20, 0x1);
    send(0x2);  // nobody asked for modification events
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(keeps->ignored_mask, 0x1u);
    EXPECT_EQ(loses->ignored_mask, 0u);
}

// Lists are ordered by priority first: the walk in step must pair a group's inode and mount
// marks by the same order, or an inode mark's ignored mask stops covering its mount mark.
TEST_F(notify_core_test, a_groups_inode_and_mount_marks_are_delivered_together_across_priorities) {
    notify_group* x = new_group(0);
    notify_group* y = new_group(0);
    notify_group* high = x < y ? x : y;  // the lower address gets the higher priority
    notify_group* low = x < y ? y : x;
    high->priority = 1;
    mark(high, false, 0x1);
    mark(low, false, 0, 0x1);
    mark(low, true, 0x1);
    send(0x1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].group, high);
}

TEST_F(notify_core_test, destroyed_marks_are_freed_only_by_the_reaper) {
    notify_group* g = new_group(0);
    notify_mark* m = mark(g, false, 0x1);
    EXPECT_EQ(inode()->notify_mask, 0x1u);
    notify_mark_destroy(m);
    notify_mark_destroy(m);  // once only
    EXPECT_EQ(inode()->notify_mask, 0u);
    EXPECT_EQ(freed, 0);
    send(0x1);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(fs_event_mark_reaper_run(), 1);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(fs_event_mark_reaper_run(), 0);
}

TEST_F(notify_core_test, a_duplicate_mark_is_refused_and_reaped) {
    notify_group* g = new_group(0);
    mark(g, false, 0x1);
    auto* m = static_cast<notify_mark*>(sized_alloc(sizeof(notify_mark), alloc_kernel));
    notify_mark_init(m, free_mark);
    EXPECT_EQ(notify_mark_add(m, g, inode(), nullptr, false), -17);
    notify_mark_drop(m);
    EXPECT_EQ(g->mark_count, 2);
    fs_event_mark_reaper_run();
    EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace kern
