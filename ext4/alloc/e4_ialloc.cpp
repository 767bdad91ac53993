// ext4 inode bitmaps and the group side of inode allocation and freeing: the group choice
// (spread for top-level directories, near the parent otherwise, aware of flexible groups),
// claiming a bit under the group lock inside the caller's handle, and the descriptor, flexible
// group and volume counts that follow it.
#include "base/assertion.h"
#include "ext4/inode/e4_trace.h"
#include "base/lib/bitmap.h"
#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/dir/e4_hash.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/mount/e4_vol_report.h"
#include "extfs/shared/ext_acl.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/inode.h"
#include "extfs/ext2/e2_fs.h"

namespace kern {

namespace {

// Allocates and frees inode numbers and builds the in-memory inode around a new number.
// e4_inode_new calls e4_inode_bits_alloc, which starts at a goal or asks one of the two group
// pickers, then claims a bit in the bitmap that e4_inode_bitmap_read loads or constructs. The
// pickers read counts without locks, so their answer is a hint and the claim is decided under the
// group lock. Journal write access comes before a buffer is changed and the dirty call after it.
// Descriptor, volume and flexible group counts follow the bit, and e4_inode_bits_free reverses
// these steps.
struct orlov_stats {
    u64 free_clusters;
    u32 free_inodes;
    u32 used_dirs;
};

// Here g numbers flexible groups when flex_size exceeds 1, and plain groups otherwise. A group
// with no descriptor reports zeros, which makes the picker pass over it.
void e4_orlov_group_stats(e4_fs_info* fs, u32 g, u32 flex_size, orlov_stats* st) {
    if (flex_size > 1 && fs->flex_groups) {
        e4_flex_group_counts* f = &fs->flex_groups[g];
        st->free_clusters = __atomic_load_n(&f->free_clusters, __ATOMIC_RELAXED);
        st->free_inodes = __atomic_load_n(&f->free_inodes, __ATOMIC_RELAXED);
        st->used_dirs = __atomic_load_n(&f->used_dirs, __ATOMIC_RELAXED);
        return;
    }
    const e4_disk_group_desc* d = g < fs->groups ? e4_group_desc_get(fs, g, nullptr) : nullptr;
    st->free_clusters = d ? e4_gd_free_clusters(fs, d) : 0;
    st->free_inodes = d ? e4_gd_free_inodes(fs, d) : 0;
    st->used_dirs = d ? e4_gd_used_dirs(fs, d) : 0;
}

// An unlocked look: the group may fill up before the claim, which then moves on to the next one.
bool group_has_free(e4_fs_info* fs, u32 g, bool need_clusters) {
    const e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
    return d && e4_gd_free_inodes(fs, d) && (!need_clusters || e4_gd_free_clusters(fs, d));
}

// Negative deltas work through unsigned wraparound: -1 is added as 0xFFFFFFFF and leaves the count
// one lower.
void flex_inodes_add(e4_fs_info* fs, u32 group, s32 inodes, s32 dirs) {
    if (!fs->flex_groups)
        return;
    e4_flex_group_counts* f = &fs->flex_groups[e4_flex_group(fs, group)];
    __atomic_fetch_add(&f->free_inodes, u32(inodes), __ATOMIC_RELAXED);
    if (dirs)
        __atomic_fetch_add(&f->used_dirs, u32(dirs), __ATOMIC_RELAXED);
}

// A name's spread over the groups: its directory hash under the volume's seed, so that the
// same top-level name lands in the same place on every mount.
u32 name_spread(e4_fs_info* fs, const char* name, u32 len) {
    e4_hash_info hi{0, 0, e3_hash_half_md4, fs->hash_seed};
    e4_name_hash(name, len, &hi);
    return hi.major;
}

// Group choice for a file that is not a directory: 0 with *group, or -1.
int group_pick_other(e4_fs_info* fs, u32 parent_group, u32 parent_ino, s32 last_group, u32* group) {
    u32 n = fs->groups;
    u32 f = e4_flex_size(fs);
    if (f > 1) {
        // Rounds down to the start of the flexible group, which needs f to be a power of two: with
        // f = 16, parent group 37 gives 32, and groups 32 to 47 are tried.
        u32 first = parent_group & ~(f - 1);
        for (u32 g = first; g < first + f && g < n; ++g)
            if (group_has_free(fs, g, false)) {
                *group = g;
                return 0;
            }
        // The parent's flexible group is full, so try where its last child went before searching
        // the whole volume.
        if (last_group >= 0 && u32(last_group) < n && group_has_free(fs, u32(last_group), false)) {
            *group = u32(last_group);
            return 0;
        }
        return e4_group_pick_orlov(fs, parent_group, false, -1, group, nullptr, 0);
    }
    // Without flexible groups the parent's own group comes first, provided it also has clusters
    // for the file's data.
    if (group_has_free(fs, parent_group, true)) {
        *group = parent_group;
        return 0;
    }
    // Hash into the groups, then step by powers of two.
    u32 g = u32((u64(parent_group) + parent_ino) % n);
    // The growing step jumps away from crowded neighbours: with 10 groups and start 4, it tries 5,
    // 7, 1 and 9.
    for (u32 step = 1; step < n; step <<= 1) {
        g = (g + step) % n;
        if (group_has_free(fs, g, true)) {
            *group = g;
            return 0;
        }
    }
    // Last resort: a linear pass that accepts a group without free clusters and ends at the
    // parent's own.
    g = parent_group;
    for (u32 i = 0; i < n; ++i) {
        g = (g + 1) % n;
        if (group_has_free(fs, g, false)) {
            *group = g;
            return 0;
        }
    }
    return -1;
}

}  // namespace

// Returns the bitmap buffer with a reference the caller must release, or null after reporting an
// error. A group still marked uninitialised gets its bitmap built in memory instead of read from
// the device.
block_buffer* e4_inode_bitmap_read(e4_fs_info* fs, u32 group) {
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, nullptr);
    if (!d)
        return nullptr;
    u64 where = e4_gd_inode_bitmap(fs, d);
    block_buffer* b = where < e4_blocks_count(fs) ? buffer_get(fs->device, where, fs->block_size) : nullptr;
    if (!b) {
        e4v_error(fs, "e4_inode_bitmap_read", __LINE__, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu",
                  group, static_cast<unsigned long long>(where));
        return nullptr;
    }
    // Both flags are needed: one says the buffer holds valid data, the other that the data has
    // been accepted as this group's bitmap.
    if (bb_test(b, bb_up_to_date) && bb_test(b, e4_bb_bitmap_up_to_date))
        return b;
    buffer_lock(b);
    // Another task may have filled the buffer while this one waited for its lock.
    if (bb_test(b, bb_up_to_date) && bb_test(b, e4_bb_bitmap_up_to_date)) {
        buffer_unlock(b);
        return b;
    }
    // The claim clears the uninitialised flag under this same lock, so the flag cannot change
    // while the map is being built.
    e4_group_lock(fs, group);
    if (d->flags & ext_bg_inode_uninit) {
        u8* map = static_cast<u8*>(buffer_address(b));
        // With a bad checksum the descriptor's counts cannot be relied on. Zero counts and a full
        // map keep allocation out of the group.
        if (!e4_group_desc_checksum_ok(fs, group, d)) {
            e4v_error(fs, "e4_inode_bitmap_read", __LINE__, "Checksum bad for group %u", group);
            e4_gd_free_clusters_set(fs, d, 0);
            e4_gd_free_inodes_set(fs, d, 0);
            e4_gd_itable_unused_set(fs, d, 0);
            memset(map, 0xFF, fs->block_size);
        } else {
            memset(map, 0, (fs->inodes_per_group + 7) / 8);
            // Bits past the last inode are set so that they never look free. With 8192 inodes and
            // 4096-byte blocks, 1024 bytes are cleared and bits 8192 to 32767 set.
            e4_bitmap_end_mark(fs->inodes_per_group, fs->block_size * 8, map);
        }
        // The flags go up only once the map is complete, because the first check above reads them
        // without a lock.
        bb_set(b, e4_bb_bitmap_up_to_date);
        bb_set(b, bb_up_to_date);
        e4_group_unlock(fs, group);
        buffer_unlock(b);
        return b;
    }
    // The spinlock must be dropped before the read below, which waits for the device.
    e4_group_unlock(fs, group);
    if (bb_test(b, bb_up_to_date)) {
        bb_set(b, e4_bb_bitmap_up_to_date);
        buffer_unlock(b);
        return b;
    }
    tracepoint_fire(tracepoint_e4_ev_inode_bitmap_load, static_cast<const superblock_record*>(fs->sb), group);
    if (buffer_read_submit_wait(b) != 0) {
        buffer_release(b);
        e4v_error(fs, "e4_inode_bitmap_read", __LINE__, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu",
                  group, static_cast<unsigned long long>(where));
        return nullptr;
    }
    bb_set(b, e4_bb_bitmap_up_to_date);
    return b;
}

// Picks a group for a directory, and for other files as a fallback. The search runs over units,
// which are flexible groups if the volume has them and plain groups otherwise, and then settles on
// a plain group. Returns 0 with *group set, or -1 if no group has a free inode.
int e4_group_pick_orlov(e4_fs_info* fs, u32 parent_group, bool parent_is_top, s32 last_group, u32* group,
                        const char* name, u32 name_len) {
    u32 f = e4_flex_size(fs);
    if (!fs->flex_groups)
        f = 1;
    u32 real_groups = fs->groups;
    // Rounds up so that a partial last flexible group counts: 100 groups in sixteens make 7 units.
    u32 n = f > 1 ? (real_groups + f - 1) / f : real_groups;
    u32 parent = f > 1 ? parent_group / f : parent_group;
    u64 freei = u64(batched_counter_read_positive(&fs->free_inodes));
    u64 avefreei = freei / n;
    u64 avefreec = (u64(batched_counter_read_positive(&fs->free_clusters)) << fs->cluster_bits) / n;
    u64 ndirs = u64(batched_counter_read_positive(&fs->dirs));
    orlov_stats st{};
    s64 chosen = -1;
    if (parent_is_top) {
        // Top-level directories are spread out: start at a hashed or random unit, then take the
        // one with the fewest directories among those with at least average free inodes and
        // blocks. On a tie the first found stays.
        u32 start = name ? name_spread(fs, name, name_len) % n : random_u32() % n;
        u32 best_dirs = fs->inodes_per_group;
        for (u32 i = 0; i < n; ++i) {
            u32 g = (start + i) % n;
            e4_orlov_group_stats(fs, g, f, &st);
            if (!st.free_inodes || st.used_dirs >= best_dirs || st.free_inodes < avefreei ||
                (st.free_clusters << fs->cluster_bits) < avefreec)
                continue;
            chosen = g;
            best_dirs = st.used_dirs;
        }
    } else {
        // Other directories stay close to the parent unless a unit is crowded. The limit is the
        // average plus a sixteenth of a group's inodes: 700 directories in 7 units with 8192
        // inodes per group allow fewer than 612.
        u64 max_dirs = ndirs / n + fs->inodes_per_group / 16;
        // Allows a quarter of a unit below average: 40000 free on average, 16 groups of 8192,
        // gives 7232. The arithmetic is signed because the result can be negative; raising it to 1
        // still demands a free inode.
        s64 min_inodes = s64(avefreei) - s64(fs->inodes_per_group) * f / 4;
        if (min_inodes < 1)
            min_inodes = 1;
        s64 min_clusters = s64(avefreec >> fs->cluster_bits) - s64(fs->clusters_per_group) * f / 4;
        // Starting from the last group used keeps successive children together; without one, the
        // parent's unit is first.
        u32 start = last_group >= 0 ? u32(last_group) / (f > 1 ? f : 1) : parent;
        for (u32 i = 0; i < n; ++i) {
            u32 g = (start + i) % n;
            e4_orlov_group_stats(fs, g, f, &st);
            if (st.used_dirs >= max_dirs || s64(st.free_inodes) < min_inodes || s64(st.free_clusters) < min_clusters)
                continue;
            chosen = g;
            break;
        }
    }
    if (chosen >= 0) {
        if (f == 1) {
            *group = u32(chosen);
            return 0;
        }
        // The unit's totals do not say which member has room, so look for a plain group. If none
        // has any, the fallback below takes over.
        for (u32 g = u32(chosen) * f; g < u32(chosen) * f + f && g < real_groups; ++g)
            if (group_has_free(fs, g, false)) {
                *group = g;
                return 0;
            }
    }
    // Fallback over all plain groups from the parent's own.
    u64 avg = freei / real_groups;
    // The first pass wants at least the average number of free inodes per plain group, the second
    // takes any free inode. If the average is already zero, one pass is enough.
    for (;;) {
        for (u32 i = 0; i < real_groups; ++i) {
            u32 g = (parent_group + i) % real_groups;
            const e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
            if (d && e4_gd_free_inodes(fs, d) && e4_gd_free_inodes(fs, d) >= avg) {
                *group = g;
                return 0;
            }
        }
        if (!avg)
            return -1;
        avg = 0;
    }
}

// Claims one inode number and returns it, or a negative error. last_group may be null; otherwise
// it supplies a starting hint and receives the group chosen here.
s64 e4_inode_bits_alloc(journal2_handle* h, e4_fs_info* fs, u32 dir_group, u32 parent_ino, s32* last_group, bool is_dir,
                        u32 goal_ino, const char* name, u32 name_len, bool top_dir) {
    if (!fs->groups)
        return -enospc;
    u32 group = 0, bit = 0;
    if (!goal_ino)
        goal_ino = fs->inode_goal;
    // An explicit goal bypasses the pickers: with 8192 inodes per group, goal 8193 means group 1,
    // bit 0. A goal beyond the last inode is ignored.
    if (goal_ino && goal_ino <= fs->disk->inodes_count) {
        group = (goal_ino - 1) / fs->inodes_per_group;
        bit = (goal_ino - 1) % fs->inodes_per_group;
    } else {
        int r = is_dir ? e4_group_pick_orlov(fs, dir_group, top_dir, last_group ? *last_group : -1, &group, name, name_len)
                       : group_pick_other(fs, dir_group, parent_ino, last_group ? *last_group : -1, &group);
        if (r < 0)
            return -enospc;
    }
    if (last_group)
        *last_group = s32(group);
    // Visits each group at most once, wrapping at the end. The goal's bit applies to the first
    // group only; later ones are searched from bit 0.
    for (u32 round = 0; round < fs->groups; ++round, group = (group + 1) % fs->groups, bit = 0) {
        block_buffer* db = nullptr;
        e4_disk_group_desc* d = e4_group_desc_get(fs, group, &db);
        if (!d)
            return -eio;
        // The descriptor's count saves loading the bitmap of a full group.
        if (!e4_gd_free_inodes(fs, d))
            continue;
        block_buffer* ib = e4_inode_bitmap_read(fs, group);
        if (!ib)
            return -eio;
        const u32* map = static_cast<const u32*>(buffer_address(ib));
        u8* bytes = static_cast<u8*>(buffer_address(ib));
        bool won = false;
        for (;;) {
            // This search holds no lock, so the bit is tested again under the group lock before it
            // counts as won.
            bit = bitmap_next_zero(map, fs->inodes_per_group, bit);
            if (bit >= fs->inodes_per_group)
                break;
            // Numbers below first_inode are reserved. With first_inode 11, bits 0 to 9 must
            // already be set; a clear one is reported and the group is left.
            if (group == 0 && bit + 1 < fs->first_inode) {
                e4v_error(fs, "e4_inode_new", __LINE__, "reserved inode found cleared - inode=%u", bit + 1);
                break;
            }
            // Write access has to precede the change, since the journal must know the buffer
            // before its contents are altered.
            if (int err = E4_JNL_WRITE_ACCESS(h, ib)) {
                buffer_release(ib);
                return err;
            }
            e4_group_lock(fs, group);
            bool taken = bytes[bit >> 3] & (1u << (bit & 7));
            if (!taken)
                bytes[bit >> 3] |= u8(1u << (bit & 7));
            e4_group_unlock(fs, group);
            if (!taken) {
                won = true;
                break;
            }
            ++bit;  // another task won this one
        }
        if (!won) {
            buffer_release(ib);
            continue;
        }
        int err = E4_JNL_DIRTY_METADATA(h, nullptr, ib);
        buffer_release(ib);
        if (err)
            return err;
        // A group whose blocks were never used gets its block bitmap now.
        if (e4_has_ro_compat(fs, ext_ro_compat_gdt_csum) && (d->flags & ext_bg_block_uninit)) {
            block_buffer* bb = e4_block_bitmap_read(fs, group);
            if (!bb)
                return -eio;
            err = E4_JNL_WRITE_ACCESS(h, bb);
            if (!err)
                err = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
            if (!err && (err = E4_JNL_WRITE_ACCESS(h, db)) == 0) {
                e4_group_lock(fs, group);
                // Tested again under the lock, as another task may have initialised the group
                // meanwhile. Doing it twice would overwrite a free count that has since moved.
                if (d->flags & ext_bg_block_uninit) {
                    d->flags &= u16(~ext_bg_block_uninit);
                    e4_gd_free_clusters_set(fs, d, e4_group_free_clusters_initial(fs, group, d));
                    e4_group_desc_csum_set(fs, group, d);
                }
                e4_group_unlock(fs, group);
            }
            buffer_release(bb);
            if (err)
                return err;
        }
        if ((err = E4_JNL_WRITE_ACCESS(h, db)) != 0)
            return err;
        // Held shared, so claims may overlap one another but not a holder of the write side. It is
        // taken before the spinlock because waiting for a semaphore can sleep.
        rw_semaphore_record* sem = e4_group_alloc_sem(fs, group);
        if (sem)
            rw_sem_read(sem);
        e4_group_lock(fs, group);
        if (e4_has_ro_compat(fs, ext_ro_compat_gdt_csum)) {
            // Here used is the length of the inode table's front part already in use, and it grows
            // to cover the new bit. With 8192 inodes and 8000 unused, used is 192: bit 200 lowers
            // unused to 7991, bit 100 leaves it alone.
            u32 used;
            if (d->flags & ext_bg_inode_uninit) {
                d->flags &= u16(~ext_bg_inode_uninit);
                used = 0;
            } else {
                u32 unused = e4_gd_itable_unused(fs, d);
                used = fs->inodes_per_group > unused ? fs->inodes_per_group - unused : 0;
            }
            if (bit + 1 > used)
                e4_gd_itable_unused_set(fs, d, fs->inodes_per_group - (bit + 1));
        }
        u32 free = e4_gd_free_inodes(fs, d);
        e4_gd_free_inodes_set(fs, d, free ? free - 1 : 0);
        if (is_dir)
            e4_gd_used_dirs_set(fs, d, e4_gd_used_dirs(fs, d) + 1);
        // Comes after the last field change and before the unlock, so other lock holders see a
        // matching checksum.
        e4_group_desc_csum_set(fs, group, d);
        e4_group_unlock(fs, group);
        if (sem)
            rw_sem_release_read(sem);
        if ((err = E4_JNL_DIRTY_METADATA(h, nullptr, db)) != 0)
            return err;
        // The volume and flexible group counts move after the descriptor and outside its lock, so
        // they can briefly disagree with it.
        batched_counter_add(&fs->free_inodes, -1);
        if (is_dir)
            batched_counter_add(&fs->dirs, 1);
        flex_inodes_add(fs, group, -1, is_dir ? 1 : 0);
        if (!fs->journal && fs->sb)
            fs->sb->dirty = 1;
        // Inode numbers start at 1: group 2, bit 5 with 8192 per group is 16390.
        return s64(u64(group) * fs->inodes_per_group + bit + 1);
    }
    return -enospc;
}

// Gives a number back. Both buffers get write access before either is altered, so a failure up to
// that point leaves bitmap and counts as they were.
int e4_inode_bits_free(journal2_handle* h, e4_fs_info* fs, u32 ino, bool is_dir) {
    // Protects the reserved inodes and keeps the group computed below within the volume.
    if (ino < fs->first_inode || ino > fs->disk->inodes_count) {
        e4v_error(fs, "e4_inode_free", __LINE__, "reserved or nonexistent inode %u", ino);
        return -eio;
    }
    u32 group = (ino - 1) / fs->inodes_per_group;
    u32 bit = (ino - 1) % fs->inodes_per_group;
    block_buffer* ib = e4_inode_bitmap_read(fs, group);
    if (!ib)
        return -eio;
    int err = E4_JNL_WRITE_ACCESS(h, ib);
    block_buffer* db = nullptr;
    e4_disk_group_desc* d = err ? nullptr : e4_group_desc_get(fs, group, &db);
    if (!err && !d)
        err = -eio;
    if (!err)
        err = E4_JNL_WRITE_ACCESS(h, db);
    if (err) {
        buffer_release(ib);
        return err;
    }
    u8* bytes = static_cast<u8*>(buffer_address(ib));
    e4_group_lock(fs, group);
    // The old value reveals a double free: if the bit was already clear, no count is raised and
    // the call fails.
    bool was_set = bytes[bit >> 3] & (1u << (bit & 7));
    bytes[bit >> 3] &= u8(~(1u << (bit & 7)));
    if (was_set) {
        e4_gd_free_inodes_set(fs, d, e4_gd_free_inodes(fs, d) + 1);
        if (is_dir) {
            u32 dirs = e4_gd_used_dirs(fs, d);
            e4_gd_used_dirs_set(fs, d, dirs ? dirs - 1 : 0);
        }
        e4_group_desc_csum_set(fs, group, d);
    }
    e4_group_unlock(fs, group);
    if (!was_set) {
        buffer_release(ib);
        e4v_error(fs, "e4_inode_free", __LINE__, "bit already cleared for inode %u", ino);
        return -eio;
    }
    batched_counter_add(&fs->free_inodes, 1);
    if (is_dir)
        batched_counter_add(&fs->dirs, -1);
    flex_inodes_add(fs, group, 1, is_dir ? -1 : 0);
    err = E4_JNL_DIRTY_METADATA(h, nullptr, db);
    // The bitmap is marked dirty even if the descriptor failed, as both have changed; the first
    // error is the one returned.
    int err2 = E4_JNL_DIRTY_METADATA(h, nullptr, ib);
    if (!fs->journal && fs->sb)
        fs->sb->dirty = 1;
    buffer_release(ib);
    return err ? err : err2;
}


// ---------------------------------------------------------------------------------------------
// Whole inodes: the in-memory record built around a claimed number, and the number given back.

namespace {

bool dir_is_top(inode_record* dir) {
    return dir->number == ext_root_inode || (e4_i(dir)->flags & ext_iflag_top_dir);
}

// Flags a new inode takes from its directory, by its own type.
u32 inherited_flags(u32 parent_flags, u16 mode) {
    u32 f = parent_flags & 0x1C4CF;
    // A directory takes the whole masked set, a regular file drops the two flags that concern
    // directories, and other types keep just two of them.
    if (mode_is_dir(mode))
        return f;
    if (mode_is_regular(mode))
        return f & ~(ext_iflag_dir_sync | ext_iflag_top_dir);
    return f & (0x40 | ext_iflag_no_atime);
}

}  // namespace

// Builds a new inode in dir and returns it or an error pointer, not null. On success
// inode_new_unlock has not been called here, so that step is left to the caller.
inode_record* e4_inode_new(journal2_handle* h, inode_record* dir, u16 mode, const char* name, u32 goal,
                           const u32* owner) {
    if (!dir || !dir->link_count)
        return err_ptr<inode_record>(-1);
    tracepoint_fire(tracepoint_e4_ev_inode_request, static_cast<const inode_record*>(dir), mode);
    superblock_record* sb = dir->sb;
    e4_fs_info* fs = e4_sb(sb);
    e4_inode_mem* parent = e4_i(dir);
    inode_record* inode = inode_new(sb);
    if (!inode)
        return err_ptr<inode_record>(-enomem);
    e4_inode_mem* ei = e4_i(inode);
    bool is_dir = mode_is_dir(mode);
    // Serves failures up to and including the insert. Later ones have their own exit, because the
    // inode must then be unlocked too.
    auto fail = [&](long err) {
        inode_link_clear(inode);
        bad_inode_make(inode);
        inode_put(inode);
        return err_ptr<inode_record>(err);
    };
    // The parent's last_alloc_group is passed in and updated, so its next child starts from where
    // this one went.
    s64 ino = e4_inode_bits_alloc(h, fs, parent->block_group, dir->number, &parent->last_alloc_group, is_dir, goal, name,
                                  name ? u32(strlen(name)) : 0, dir_is_top(dir));
    if (ino < 0)
        return fail(long(ino));
    // Ownership comes from the given ids, or from the task with the directory's group under the
    // grpid option, or else from the general rules.
    if (owner) {
        inode->mode = mode;
        inode->owner = owner[0];
        inode->group = owner[1];
    } else if (fs->mount_options & e4_opt_grpid) {
        inode->mode = mode;
        inode->owner = current_task() ? current_creds()->fs_uid : 0;
        inode->group = dir->group;
    } else {
        inode_owner_init(inode, dir, mode);
    }
    inode->number = u32(ino);
    inode->blocks = 0;
    inode->block_bits = u8(fs->block_bits);
    time_spec now = {wall_seconds(), 0};
    inode->access_time = inode->modify_time = inode->change_time = now;
    memset(ei->block_map, 0, sizeof ei->block_map);
    ei->create_time = u32(now.seconds);
    ei->create_time_ns = 0;
    ei->dir_lookup_start = 0;
    ei->disk_size = 0;
    ei->xattr_block = 0;
    ei->delete_time = 0;
    ei->flags = inherited_flags(parent->flags, mode);
    ei->block_group = u32((ino - 1) / fs->inodes_per_group);
    // No child has been placed yet; the picker reads a negative value as no hint.
    ei->last_alloc_group = -1;
    // A synchronous mount, a synchronous-directory mount for directories, or an inherited sync
    // flag makes the whole handle synchronous.
    if (journal2_is_handle(h) && ((sb->flags & e2_sb_synchronous) || (is_dir && (sb->flags & e2_sb_dir_sync)) ||
                                  (ei->flags & (ext_iflag_sync | ext_iflag_dir_sync))))
        h->flags |= j1_handle_sync;
    // Needs the number set above. Failure means that an inode in memory already holds it.
    if (inode_insert_locked(inode) < 0) {
        e4v_error(fs, "e4_inode_new", __LINE__, "inode number already in use - inode=%u", inode->number);
        return fail(-eio);
    }
    {
        // The lock keeps two new inodes from drawing the same generation, which tells successive
        // users of one inode number apart.
        spinlock_guard guard(&fs->generation_lock);
        inode->generation = fs->next_generation++;
    }
    ei->state = e4_state_new;
    ei->extra_isize = fs->inode_size > ext_inode_base_size ? u16(fs->want_extra_isize) : 0;
    // Directories, regular files and symbolic links get an extent root, written into the map
    // cleared above; other types keep it zeroed.
    if (e4_has_incompat(fs, ext_incompat_extents) &&
        (mode_is_dir(mode) || mode_is_regular(mode) || (mode & ext_mode_type_mask) == ext_mode_symlink)) {
        ei->flags |= ext_iflag_extents;
        e4_ext_root_setup(h, inode);
    }
    if (journal2_is_handle(h))
        ei->sync_tid = ei->datasync_tid = h->transaction ? h->transaction->tid : 0;
    e4_inode_flags_to_vfs(inode);
    e4_inode_ops_set(inode);
    // Inodes made for the file system's own use (an owner given) take no lists or labels.
    int err = owner ? 0 : ext_acl_init(h, inode, dir);
    if (!err && !owner)
        err = ext_xattr_security_init(h, inode, dir);
    if (!err)
        err = e4_inode_mark_dirty(h, inode);
    // The inode is already findable by number, so it is unlocked before the reference is dropped,
    // or tasks waiting for it would hang.
    if (err) {
        e4_error_std(sb, "e4_inode_new", __LINE__, err);
        inode_link_clear(inode);
        inode_new_unlock(inode);
        inode_put(inode);
        return err_ptr<inode_record>(err);
    }
    tracepoint_fire(tracepoint_e4_ev_inode_allocated, static_cast<const inode_record*>(inode),
                    static_cast<const inode_record*>(dir));
    return inode;
}

void e4_inode_free(journal2_handle* h, inode_record* inode) {
    superblock_record* sb = inode->sb;
    if (!sb) {
        log_printf(KERN_ERR "ext4: inode %u freed with no superblock\n", inode->number);
        return;
    }
    // Refuses while a reference beyond the caller's own or a link remains, since the number could
    // otherwise be reused under a live inode.
    if (inode->use_count > 1 || inode->link_count) {
        log_printf(KERN_ERR "ext4: inode %u still in use (count %d, links %u)\n", inode->number, inode->use_count,
                   inode->link_count);
        return;
    }
    tracepoint_fire(tracepoint_e4_ev_inode_free, static_cast<const inode_record*>(inode));
    e4_inode_bits_free(h, e4_sb(sb), inode->number, mode_is_dir(inode->mode));
}

// Suggests where an inode's first blocks should go: near its group, and without delayed allocation
// also shifted by process.
u64 e4_inode_goal_block(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    u32 group = e4_i(inode)->block_group;
    u32 flex = e4_flex_size(fs);
    // In flexible groups of at least 4, regular files start in the second group and leave the
    // first to the rest: with 16, group 37 gives 33 for a file and 32 for a directory. The clamp
    // covers a short last flexible group.
    if (flex >= 4) {
        group &= ~(flex - 1);
        if (mode_is_regular(inode->mode))
            ++group;
        if (group >= fs->groups)
            group = fs->groups - 1;
    }
    u64 first = e4_group_first_block(fs, group);
    if (fs->mount_options & e4_opt_delalloc)
        return first;
    u64 last = e4_blocks_count(fs) - 1;
    // Sixteen starting points keep processes that write at once apart. With 32768 blocks per
    // group, thread group 35 has colour 3 and starts 6144 blocks in; a short last group divides
    // what it has.
    u32 colour = u32((current_task() ? current_task()->thread_group_id : 0) % 16);
    if (first + fs->blocks_per_group <= last)
        return first + u64(colour) * (fs->blocks_per_group / 16);
    return first + u64(colour) * ((last - first) / 16);
}

}  // namespace kern
