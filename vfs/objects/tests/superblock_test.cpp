// Superblocks: sharing by key, anonymous numbers, the shrinker, freeze and thaw, remount, and
// the registry of types.
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

using superblock_test = vfs_test;

// Its address serves as the key, so every mount through keyed_mount asks for the same superblock.
int keyed_key;
direntry* keyed_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_keyed(type, flags, &keyed_key, data, script_fill);
}
direntry* single_mount(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_single_instance(type, flags, data, script_fill);
}

TEST_F(superblock_test, two_mounts_by_one_key_share_one_superblock) {
    // The copy gets its own name, link and empty superblock list, so it counts only its own
    // superblocks and leaves script_type alone.
    fs_type_record keyed = script_type;
    keyed.name = "keyedfs";
    keyed.mount = keyed_mount;
    keyed.next = nullptr;
    list_init(&keyed.superblocks);
    mount_public* a = fstype_mount_into(&keyed, 0, "k", nullptr);
    // The key matches the superblock of the first mount, so the second only adds an active
    // reference. Each unmount drops one, and the last takes the superblock off the type's list.
    mount_public* b = fstype_mount_into(&keyed, 0, "k", nullptr);
    ASSERT_FALSE(is_err(a));
    ASSERT_FALSE(is_err(b));
    EXPECT_EQ(a->sb, b->sb);
    EXPECT_EQ(a->sb->active, 2);
    EXPECT_EQ(list_count(&keyed.superblocks), 1u);
    unmount(a);
    EXPECT_EQ(b->sb->active, 1);
    unmount(b);
    EXPECT_TRUE(list_empty(&keyed.superblocks));
}

TEST_F(superblock_test, a_failing_single_instance_remount_drops_its_reference) {
    fs_type_record single = script_type;
    single.name = "singlefs";
    single.mount = single_mount;
    single.next = nullptr;
    list_init(&single.superblocks);
    mount_public* a = fstype_mount_into(&single, 0, "s", nullptr);
    ASSERT_FALSE(is_err(a));
    script.remount_error = -einval;
    // The instance exists already, so this mount goes through the remount routine, which is set to
    // fail. The active reference taken for it must be dropped, or the later unmount would not end
    // the superblock.
    mount_public* b = fstype_mount_into(&single, 0, "s", nullptr);
    EXPECT_EQ(b, err_ptr<mount_public>(-einval));
    EXPECT_EQ(a->sb->active, 1);  // the failed mount left nothing behind
    script.remount_error = 0;
    unmount(a);
    EXPECT_TRUE(list_empty(&single.superblocks));
}

TEST_F(superblock_test, the_number_past_the_anonymous_range_is_refused_and_stays_free) {
    u32 n;
    ASSERT_EQ(anonymous_device_get(&n), 0);
    anonymous_device_free(n);
    // The hint is where the search for a free number starts. 1 << 20 is the first number outside
    // the range, so the search finds it free but has to give it back and fail.
    anonymous_device_hint_set(1u << 20);
    EXPECT_EQ(anonymous_device_get(&n), -emfile);
    EXPECT_EQ(anonymous_device_hint(), 1u << 20);
    anonymous_device_hint_set(1u << 20);
    EXPECT_EQ(anonymous_device_get(&n), -emfile);  // still free, still refused
    // The hint goes back into the range, so that this and later requests find low numbers again.
    anonymous_device_hint_set(1);
    u32 low;
    ASSERT_EQ(anonymous_device_get(&low), 0);
    EXPECT_LT(low, 1u << 20);
    anonymous_device_free(low);
}

TEST_F(superblock_test, the_shrinker_needs_the_file_system_bit_and_scales_without_overflow) {
    mount_public* m = mount_fresh();
    // Without the file-system bit the caller may already be inside file-system code, so the
    // shrinker declines with -1 instead of risking a deadlock.
    shrink_request no_fs = {alloc_may_sleep, 10};
    EXPECT_EQ(sb_shrink(&m->sb->shrinker, &no_fs), -1);
    // A large unused count would overflow a 32-bit n x unused / total.
    m->sb->unused_inode_count = 0x10000000;
    // A request to scan 0 objects only asks for the count. Here 0x10000000 + 1 = 268435457 is
    // rounded down to 268435400.
    shrink_request count_only = {alloc_kernel, 0};
    EXPECT_EQ(sb_shrink(&m->sb->shrinker, &count_only), long(((0x10000000ull + 1) / 100) * 100));
    // A count takes no list lock: every CPU in reclaim asks every superblock on every pass.
    spinlock_raw_acquire(&superblock_list_lock);
    // The lock is held by this very thread, so a count that tried to take it would spin here for
    // ever.
    long counted = sb_shrink(&m->sb->shrinker, &count_only);
    spinlock_raw_release(&superblock_list_lock);
    EXPECT_EQ(counted, long(((0x10000000ull + 1) / 100) * 100));
    // The count was faked and is cleared before the unmount, which has no such inodes to evict.
    m->sb->unused_inode_count = 0;
    unmount(m);
}

TEST_F(superblock_test, freeze_and_thaw_levels_and_references) {
    mount_public* m = mount_fresh();
    superblock_record* sb = m->sb;
    EXPECT_EQ(sb_thaw(sb), -einval);
    // A freeze keeps an active reference until the thaw, so the superblock cannot go away while
    // frozen. That is why active is 2 below.
    EXPECT_EQ(sb_freeze(sb), 0);
    EXPECT_EQ(sb->frozen, 2);
    EXPECT_EQ(sb->active, 2);
    // A second freeze is refused and returns the reference it took, leaving active at 2.
    EXPECT_EQ(sb_freeze(sb), -ebusy);
    EXPECT_EQ(sb->active, 2);
    EXPECT_EQ(sb_thaw(sb), 0);
    EXPECT_EQ(sb->frozen, 0);
    EXPECT_EQ(sb->active, 1);
    // Read-only: straight to level 2 without the freeze routine.
    sb->flags |= sb_read_only;
    int freezes = script.freezes;
    EXPECT_EQ(sb_freeze(sb), 0);
    // The counter has not moved, so the file system's own freeze routine was not called.
    EXPECT_EQ(script.freezes, freezes);
    EXPECT_EQ(sb_thaw(sb), 0);
    sb->flags &= ~sb_read_only;
    // A failing freeze routine thaws again and gives its reference back.
    script.freeze_error = -eio;
    EXPECT_EQ(sb_freeze(sb), -eio);
    EXPECT_EQ(sb->frozen, 0);
    EXPECT_EQ(sb->active, 1);
    script.freeze_error = 0;
    // Not born yet: 0, and the reference taken for the freeze is not left behind.
    sb->flags &= ~sb_born;
    EXPECT_EQ(sb_freeze(sb), 0);
    EXPECT_EQ(sb->active, 1);
    EXPECT_EQ(sb->frozen, 0);
    sb->flags |= sb_born;
    unmount(m);
}

TEST_F(superblock_test, remount_changes_only_its_flags_and_respects_writers) {
    mount_public* m = mount_fresh();
    superblock_record* sb = m->sb;
    // The rows build on each other. The first sets every flag but read-only, and only changeable
    // ones may stick. Then the routine fails: without force the flags stay as they were, with
    // force the change to read-only goes through. The last row makes the superblock writable
    // again.
    struct {
        u32 flags;
        int force, routine_error, result;
        u32 expect_ro;
    } cases[] = {
        {0xffffffffu & ~sb_read_only, 0, 0, 0, 0},
        {sb_read_only, 0, -eio, -eio, 0},
        {sb_read_only, 1, -eio, 0, sb_read_only},
        {0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.flags);
        u32 before = sb->flags;
        script.remount_error = c.routine_error;
        // The remount runs with the unmount semaphore held for writing, and the caller both takes
        // and releases it.
        rw_sem_write(&sb->umount_sem);
        EXPECT_EQ(sb_remount(sb, c.flags, nullptr, c.force), c.result);
        rw_sem_release_write(&sb->umount_sem);
        EXPECT_EQ(sb->flags & ~sb_remount_changeable, before & ~sb_remount_changeable);
        EXPECT_EQ(sb->flags & sb_read_only, c.expect_ro);
        // The pending mark must be gone after failure as well as success, or the mounts would go
        // on refusing writers.
        EXPECT_EQ(sb->read_only_remount_pending, 0u);
    }
    script.remount_error = 0;
    // A writer on one of its mounts blocks the change to read-only, and the remount pending
    // then refuses new writers.
    ASSERT_EQ(mount_write_begin(m), 0);
    rw_sem_write(&sb->umount_sem);
    EXPECT_EQ(sb_remount(sb, sb_read_only, nullptr, 0), -ebusy);
    EXPECT_FALSE(sb->flags & sb_read_only);
    mount_write_end(m);
    // With the writer gone, the preparation succeeds and marks the remount as pending. New writers
    // are refused from here on, although the read-only flag is set only by the remount below.
    EXPECT_EQ(mount_prepare_remount_read_only(sb), 0);
    EXPECT_EQ(mount_write_begin(m), -erofs);
    EXPECT_EQ(sb_remount(sb, sb_read_only, nullptr, 0), 0);
    rw_sem_release_write(&sb->umount_sem);
    EXPECT_TRUE(mount_is_read_only(m));
    EXPECT_EQ(mount_write_begin(m), -erofs);
    unmount(m);
}

TEST_F(superblock_test, iteration_skips_superblocks_being_shut_down) {
    mount_public* a = mount_fresh();
    mount_public* b = mount_fresh();
    struct seen_t {
        superblock_record* list[8];
        int n;
    } seen{};
    // The lambda captures nothing, so it can be passed as a plain function pointer and gets its
    // state through the argument. The type check matters for sb_iterate, which walks superblocks
    // of all types.
    auto collect = [](superblock_record* sb, void* arg) {
        auto* s = static_cast<seen_t*>(arg);
        if (sb->type == &script_type && s->n < 8)
            s->list[s->n++] = sb;
    };
    sb_iterate_type(&script_type, collect, &seen);
    EXPECT_EQ(seen.n, 2);
    {
        spinlock_guard g(&superblock_list_lock);
        // Off its type's list, b looks like a superblock whose shutdown has begun, though it is
        // still on the global list. Walks and the lookup by device number must pass over it.
        list_del_init(&b->sb->type_link);
    }
    seen.n = 0;
    sb_iterate(collect, &seen);
    EXPECT_EQ(seen.n, 1);
    EXPECT_EQ(sb_get_by_device_number(b->sb->device_number), nullptr);
    // The superblock is returned with a reference and its unmount semaphore held, and sb_drop
    // gives back both.
    superblock_record* got = sb_get_by_device_number(a->sb->device_number);
    EXPECT_EQ(got, a->sb);
    sb_drop(got);
    {
        spinlock_guard g(&superblock_list_lock);
        // The link is put back so the unmount below finds b as it would any live superblock.
        list_add(&b->sb->type_link, &script_type.superblocks);
    }
    unmount(a);
    unmount(b);
}

TEST_F(superblock_test, type_registry_names_and_subtypes) {
    fs_type_record same = script_type;
    same.next = nullptr;
    EXPECT_EQ(fstype_register(&same), -ebusy);        // a type of that name exists
    EXPECT_EQ(fstype_register(&script_type), -ebusy);  // already linked, or last
    fs_type_record other = {.name = "otherfs", .flags = fstype_has_subtype};
    list_init(&other.superblocks);
    // Only a registered type can be removed. This one is not linked yet.
    EXPECT_EQ(fstype_unregister(&other), -einval);
    ASSERT_EQ(fstype_register(&other), 0);
    int count = fstype_count();
    char name[32];
    // Valid indexes run from 0 to count - 1, so the count itself is the first one refused.
    EXPECT_EQ(fstype_name_at(u32(count), name, sizeof(name)), -einval);
    EXPECT_EQ(fstype_name_at(u32(fstype_index_of("otherfs")), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "otherfs");
    // The part after the dot is ignored only for types that allow subtypes. The script type does
    // not, so its dotted name is not found.
    EXPECT_EQ(fstype_find("otherfs.sub"), &other);
    EXPECT_EQ(fstype_find("scriptfs.sub"), nullptr);
    EXPECT_EQ(fstype_find("nosuchfs"), nullptr);
    char text[256];
    text_iterator it{};
    it.buffer = text;
    it.size = sizeof(text);
    EXPECT_EQ(fstype_list_show(&it, nullptr), 0);
    std::string listing(text, it.count);
    EXPECT_NE(listing.find("nodev\totherfs\n"), std::string::npos);
    // The record is a local variable, so it must leave the registry before the test returns.
    EXPECT_EQ(fstype_unregister(&other), 0);
    EXPECT_EQ(fstype_index_of("otherfs"), -einval);
}

}  // namespace
}  // namespace kern
