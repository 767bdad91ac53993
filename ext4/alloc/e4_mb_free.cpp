// Giving blocks back: cleared in the on-disk bitmap at once, but with a journal held out of the
// buddy (a per-group tree of freed extents) until the freeing transaction commits, so that no
// block is reused while a crash could still leave it with its old owner. Also the blocks of a
// grown group, and trimming the free space of a range.
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "ext4/mount/e4_error.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_vol_report.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// Frees block ranges group by group, puts a grown group's blocks into use and discards free space.
// e4_blocks_free clears bitmap bits, raises the free counts, and either gives the clusters to the
// buddy at once or parks them in the group's freed_root tree through e4_mb_freed_track. Parked
// extents stay there until the journal calls freed_release, which moves them into the buddy. The
// group lock covers tree, buddy and bitmap changes, and the buddy is loaded before that lock is
// taken. e4_trim walks the groups, and trim_group borrows each long enough free run from the buddy
// while it is discarded.
constexpr int restart_sys = 512;

void flex_add(e4_fs_info* fs, u32 group, s64 clusters) {
    if (!fs->flex_groups)
        return;
    // Atomic because both callers get here after letting the group lock go, so nothing else guards
    // the counter.
    __atomic_fetch_add(&fs->flex_groups[e4_flex_group(fs, group)].free_clusters, u64(clusters), __ATOMIC_RELAXED);
}

bool in_range(u64 block, u64 first, u32 count) { return block >= first && block < first + count; }

// The range touches the group's bitmaps or its inode table.
bool overlaps_group_metadata(e4_fs_info* fs, e4_disk_group_desc* d, u64 block, u32 count) {
    u64 bbm = e4_gd_block_bitmap(fs, d), ibm = e4_gd_inode_bitmap(fs, d), it = e4_gd_inode_table(fs, d);
    // A bitmap is one block and is looked up in the range; the inode table is many blocks, so the
    // range's ends are looked up in it. count must be at least 1, which the callers ensure by
    // returning early on 0.
    return in_range(bbm, block, count) || in_range(ibm, block, count) ||
           in_range(block, it, fs->itable_blocks_per_group) ||
           in_range(block + count - 1, it, fs->itable_blocks_per_group);
}

void discard_range(e4_fs_info* fs, u32 group, s32 start, s32 count) {
    u64 block = e4_group_first_block(fs, group) + (u64(start) << fs->cluster_bits);
    u64 blocks = u64(count) << fs->cluster_bits;
    // The block layer counts in 512-byte sectors: with 4096-byte blocks block_bits is 12, the
    // shift is 3, and block 100 becomes sector 800.
    u32 shift = fs->block_bits - 9;
    tracepoint_fire(tracepoint_e4_ev_blocks_discard, static_cast<const superblock_record*>(fs->sb), block, blocks);
    // Without alloc_may_fs, an allocation made for the request cannot re-enter the filesystem to
    // reclaim memory.
    block_discard(fs->device, block << shift, blocks << shift, alloc_kernel & ~alloc_may_fs);
}

void freed_release(superblock_record* sb, e4_journal_callback_entry* entry, int) {
    e4_fs_info* fs = e4_sb(sb);
    auto* fe = container_of(entry, e4_mb_freed_extent, cb);
    bool discard = fs->mount_options & e4_opt_discard;
    // The discard has to come before e4_mb_buddy_free. Once the buddy has the clusters they can be
    // allocated again, and a late discard could wipe the new owner's data.
    if (discard)
        discard_range(fs, fe->group, fe->start, fe->count);
    e4_mb_buddy_handle b;
    int err = e4_mb_buddy_load(sb, fe->group, &b);
    KERN_ASSERT(!err);  // a group with held extents stays loaded
    e4_group_lock(fs, fe->group);
    rbtree_erase(&fe->node, &b.info->freed_root);
    e4_mb_buddy_free(nullptr, &b, u32(fe->start), fe->count);
    // The group now has free clusters the device was not told about, so the mark that lets
    // trim_group skip it is dropped.
    if (!discard)
        __atomic_fetch_and(&b.info->state, ~e4_mb_trimmed, __ATOMIC_RELAXED);
    e4_group_unlock(fs, fe->group);
    e4_mb_buddy_unload(&b);
    object_free(fe);
}

// True only for a regular file in writeback mode whose data is not journalled. e4_blocks_free
// frees such blocks without waiting for the commit, unless the caller passed e4_free_metadata
// itself.
bool writeback_data(e4_fs_info* fs, inode_record* inode) {
    if (!inode || !mode_is_regular(inode->mode))
        return false;
    if (e4_data_mode(fs) == e4_opt_data_journal)
        return false;
    // The per-inode journal flag counts only while delayed allocation is off; otherwise the
    // mount's data mode decides.
    if ((e4_i(inode)->flags & e4_inode_flag_journal_data) && !(fs->mount_options & e4_opt_delalloc))
        return false;
    return e4_data_mode(fs) == e4_opt_data_writeback;
}

// A regular file whose data blocks go through the journal as metadata does.
bool data_journalled(e4_fs_info* fs, inode_record* inode) {
    // No inode, or one that is not a regular file, also answers true, which makes e4_blocks_free
    // skip the held_block check: such blocks may rightly be held as metadata.
    if (!inode || !mode_is_regular(inode->mode))
        return true;
    return e4_data_mode(fs) == e4_opt_data_journal ||
           ((e4_i(inode)->flags & e4_inode_flag_journal_data) && !(fs->mount_options & e4_opt_delalloc));
}

// The first block of [block, block + count) whose buffer the handle's transaction holds as
// metadata, or ~0.
u64 held_block(e4_fs_info* fs, journal2_handle* h, u64 block, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        block_buffer* b = buffer_find_cached(fs->device, block + i, fs->block_size);
        // A block without a cached buffer cannot be held by the transaction, so it is passed over
        // and nothing is read from disk.
        if (!b)
            continue;
        bool held = journal2_buffer_held(h, b);
        buffer_release(b);
        if (held)
            return block + i;
    }
    return ~0ull;
}

}  // namespace

namespace {

// Whether any cluster of [start, start + count) is already waiting for its commit (reported).
bool freed_overlap(e4_mb_buddy_handle* b, s32 start, s32 count) {
    // Needs the group lock. Waiting extents never overlap each other, so one descent by start is
    // enough. With clusters 10 to 14 waiting, a range of 6 from 12 lies neither left (18 > 10) nor
    // right (12 < 15), and cluster 12 is reported; a range starting at 15 goes right.
    for (rbtree_node* n = b->info->freed_root.node; n;) {
        e4_mb_freed_extent* e = container_of(n, e4_mb_freed_extent, node);
        if (start + count <= e->start) {
            n = n->left;
        } else if (start >= e->start + e->count) {
            n = n->right;
        } else {
            s32 at = start > e->start ? start : e->start;
            u64 block = e4_group_first_block(b->fs, b->group) + (u64(at) << b->fs->cluster_bits);
            e4_group_locked_error(__func__, __LINE__, b->sb, b->group, 0, block,
                                  "Block already on to-be-freed list");
            return true;
        }
    }
    return false;
}

}  // namespace

// Called under the group lock with group, start, count and tid filled in. On 0 the tree and the
// journal's callback list hold fe, and a later call may merge it away, so the caller must not
// touch it after unlocking. On -eexist fe is still the caller's to free.
int e4_mb_freed_track(journal2_handle* h, e4_mb_buddy_handle* b, e4_mb_freed_extent* fe) {
    KERN_ASSERT(journal2_is_handle(h) && b->bitmap && b->buddy);
    e4_mb_group_info* g = b->info;
    // Tested over the whole range: a record overlapping a waiting one is not tracked.
    if (freed_overlap(b, fe->start, fe->count))
        return -eexist;
    rbtree_node** link = &g->freed_root.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        e4_mb_freed_extent* e = container_of(parent, e4_mb_freed_extent, node);
        link = fe->start < e->start ? &parent->left : &parent->right;
    }
    rbtree_link_node(&fe->node, parent, link);
    rbtree_insert_fixup(&fe->node, &g->freed_root);
    journal2_journal* j = h->transaction->journal;
    // The neighbour's callback has to leave the journal's list together with its tree node, or
    // freed_release would later run on freed memory. That list is guarded by list_lock, since the
    // group lock covers only this group.
    auto merge_away = [&](e4_mb_freed_extent* e) {
        rbtree_erase(&e->node, &g->freed_root);
        {
            spinlock_guard guard(&j->list_lock);
            list_del_init(&e->cb.link);
        }
        object_free(e);
    };
    if (rbtree_node* p = rbtree_prev(&fe->node)) {
        e4_mb_freed_extent* e = container_of(p, e4_mb_freed_extent, node);
        // Only extents of the same transaction are joined, as others wait for a different commit.
        // With fe at 20, count 4, and a predecessor at 16, count 4, fe becomes 16, count 8.
        // Lowering start inside the tree keeps the order, because no node lies between the two.
        if (e->tid == fe->tid && e->group == fe->group && e->start + e->count == fe->start) {
            fe->start = e->start;
            fe->count += e->count;
            merge_away(e);
        }
    }
    if (rbtree_node* n = rbtree_next(&fe->node)) {
        e4_mb_freed_extent* e = container_of(n, e4_mb_freed_extent, node);
        if (e->tid == fe->tid && e->group == fe->group && fe->start + fe->count == e->start) {
            fe->count += e->count;
            merge_away(e);
        }
    }
    fe->journal = j;
    // Registered after the merges, so one callback stands for the whole joined extent.
    journal2_callback_add(h, &fe->cb, freed_release);
    return 0;
}

// The range is handled one group per pass, so an error in a later group leaves the earlier groups
// freed. The checks ahead of the loop refuse the range as a whole.
int e4_blocks_free(journal2_handle* h, inode_record* inode, u64 block, u32 count, u32 flags) {
    e4_fs_info* fs = e4_sb(inode->sb);
    if (!count)
        return 0;
    if (!fs->mb)
        return -einval;
    if (!(flags & e4_free_validated) && !e4_data_range_valid(fs, block, count)) {
        e4v_error(fs, "e4_blocks_free", __LINE__, "Freeing blocks not in datazone - block = %llu, count = %u",
                  static_cast<unsigned long long>(block), count);
        return -eio;
    }
    tracepoint_fire(tracepoint_e4_ev_blocks_free, static_cast<const inode_record*>(inode), block, count, s32(flags));
    // File data no journal tracks, yet a block of it held as metadata in this transaction: the
    // block is in use as such (an extent mapping a node of its own tree). Forgetting it would
    // leave its holder dirtying a buffer the journal no longer tracks, and freeing it would
    // hand out a block still in use: nothing is forgotten or freed.
    if ((flags & e4_free_forget) && !(flags & e4_free_metadata) && journal2_is_handle(h) &&
        !data_journalled(fs, inode)) {
        u64 held = held_block(fs, h, block, count);
        if (held != ~0ull) {
            E4_INODE_ERROR(inode, held, "freeing data block %llu in use as metadata (range %llu, count %u)",
                           static_cast<unsigned long long>(held), static_cast<unsigned long long>(block), count);
            return -eio;
        }
    }
    if (flags & e4_free_forget)
        for (u32 i = 0; i < count; ++i) {
            block_buffer* b = buffer_find_cached(fs->device, block + i, fs->block_size);
            // Metadata is forgotten even when no buffer is cached, by block number alone; a data
            // block without a buffer has nothing to forget.
            if (b || (flags & e4_free_metadata))
                E4_JNL_FORGET(h, flags & e4_free_metadata, inode, b, block + i);
        }
    // From here on the flag means "hold until commit". It is set after the forget loop, which must
    // see it as the caller passed it, or uncached file data would be forgotten as metadata.
    if (fs->journal && !writeback_data(fs, inode))
        flags |= e4_free_metadata;
    u32 r = fs->cluster_ratio;
    if (!e4_cluster_span(r, &block, &count, flags))
        return 0;
    int err = 0;
    while (count && !err) {
        u32 group = 0, off = 0;
        e4_block_to_group_offset(fs, block, &group, &off);
        u32 overflow = 0;
        // off counts clusters and count counts blocks, hence the shift. With 32768 blocks per
        // group, one block per cluster, off 32760 and count 20, the sum is 32780: overflow is 12,
        // this pass frees 8, and the next pass starts at the following group with 12.
        if ((u64(off) << fs->cluster_bits) + count > fs->blocks_per_group) {
            overflow = u32((u64(off) << fs->cluster_bits) + count - fs->blocks_per_group);
            count -= overflow;
        }
        // Rounded up to whole clusters: 20 blocks at 16 per cluster give 35 >> 4 = 2.
        u32 clusters = (count + r - 1) >> fs->cluster_bits;
        block_buffer* bb = e4_block_bitmap_read(fs, group);
        block_buffer* db = nullptr;
        e4_disk_group_desc* d = bb ? e4_group_desc_get(fs, group, &db) : nullptr;
        if (!d) {
            if (bb)
                buffer_release(bb);
            err = -eio;
            break;
        }
        if (overlaps_group_metadata(fs, d, block, count)) {
            e4v_error(fs, "e4_blocks_free", __LINE__, "Freeing blocks in system zone - Block = %llu, count = %u",
                      static_cast<unsigned long long>(block), count);
            buffer_release(bb);
            return -eio;
        }
        // The journal must be given both buffers before they are changed; the matching dirty calls
        // come at the end of the pass.
        err = E4_JNL_WRITE_ACCESS(h, bb);
        if (!err)
            err = E4_JNL_WRITE_ACCESS(h, db);
        e4_mb_buddy_handle b;
        if (!err) {
            tracepoint_fire(tracepoint_e4_ev_allocator_free, static_cast<const superblock_record*>(inode->sb),
                            static_cast<const inode_record*>(inode), group, s32(off), s32(clusters));
            err = e4_mb_buddy_load(inode->sb, group, &b);
        }
        if (err) {
            buffer_release(bb);
            break;
        }
        u8* map = static_cast<u8*>(buffer_address(bb));
        u32 cleared = 0;
        if ((flags & e4_free_metadata) && journal2_is_handle(h)) {
            // Allocated before the group lock is taken, because alloc_kernel may sleep.
            auto* fe = static_cast<e4_mb_freed_extent*>(sized_alloc(sizeof(e4_mb_freed_extent), alloc_kernel | alloc_zero));
            if (!fe) {
                e4_mb_buddy_unload(&b);
                buffer_release(bb);
                err = -enomem;
                break;
            }
            fe->group = group;
            fe->start = s32(off);
            fe->count = s32(clusters);
            fe->tid = h->transaction->tid;
            e4_group_lock(fs, group);
            // Held clusters must all be in use now: one already free could be handed out
            // before the commit and then freed under its new owner. Clusters already waiting
            // are refused with the whole range, and nothing is counted for them.
            bool waiting = freed_overlap(&b, s32(off), s32(clusters));
            u32 clear = 0;
            // Skipped when the range is already waiting: those clusters have their bits clear
            // since their first free and would be reported a second time.
            for (u32 i = 0; i < clusters && !waiting; ++i)
                if (!e4_mb_test(map, off + i)) {
                    ++clear;
                    e4_group_locked_error(__func__, __LINE__, inode->sb, group, inode->number,
                                          e4_group_first_block(fs, group) + (u64(off + i) << fs->cluster_bits),
                                          "freeing already freed block (bit %u)", off + i);
                }
            // The order of the tests matters: e4_mb_freed_track runs only when the range passed
            // both checks, and the lock held since then keeps their answers true.
            if (waiting || clear || e4_mb_freed_track(h, &b, fe)) {
                // The record goes; the bitmap, descriptor and counters stay as they were.
                object_free(fe);
            } else {
                // The bitmap shows the clusters free at once, but the buddy is not told, so they
                // are not handed out before freed_release runs.
                e4_mb_bits_clear(map, off, clusters);
                cleared = clusters;
            }
        } else {
            e4_group_lock(fs, group);
            for (u32 i = 0; i < clusters; ++i)
                if (e4_mb_test(map, off + i)) {
                    // Only bits that were set are counted, so a cluster that was already free does
                    // not raise the free counts again.
                    e4_mb_clear(map, off + i);
                    ++cleared;
                }
            e4_mb_buddy_free(inode, &b, off, s32(clusters));
        }
        if (cleared) {
            // Held clusters enter the free counts now, ahead of the buddy. The checksum is
            // computed after the count, since it has to match the descriptor's new contents.
            e4_gd_free_clusters_set(fs, d, e4_gd_free_clusters(fs, d) + cleared);
            e4_group_desc_csum_set(fs, group, d);
        }
        e4_group_unlock(fs, group);
        batched_counter_add(&fs->free_clusters, s64(cleared));
        flex_add(fs, group, s64(cleared));
        e4_mb_buddy_unload(&b);
        err = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
        // The descriptor is marked dirty even if the bitmap's call failed; the first error is the
        // one kept.
        int e2 = E4_JNL_DIRTY_METADATA(h, nullptr, db);
        if (!err)
            err = e2;
        buffer_release(bb);
        block += count;
        count = overflow;
    }
    if (err)
        E4_ERROR_STD(inode->sb, err);
    return err;
}

// The blocks must be marked in use in the group's bitmap beforehand. They had no earlier owner, so
// they go to the buddy directly and no commit is awaited.
int e4_group_blocks_add(journal2_handle* h, superblock_record* sb, u64 block, u32 count) {
    e4_fs_info* fs = e4_sb(sb);
    if (!count)
        return 0;
    u32 group = 0, off = 0;
    e4_block_to_group_offset(fs, block, &group, &off);
    // The range has to fit in one group; it is refused when it does not, where e4_blocks_free
    // would split it.
    if (off + count > fs->blocks_per_group) {
        e4v_log(fs, KERN_WARNING, "too many blocks added to group %u", group);
        return -einval;
    }
    block_buffer* bb = e4_block_bitmap_read(fs, group);
    block_buffer* db = nullptr;
    e4_disk_group_desc* d = bb ? e4_group_desc_get(fs, group, &db) : nullptr;
    if (!d) {
        if (bb)
            buffer_release(bb);
        return -eio;
    }
    if (overlaps_group_metadata(fs, d, block, count)) {
        e4v_error(fs, "e4_group_blocks_add", __LINE__, "Adding blocks in system zones - Block = %llu, count = %u",
                  static_cast<unsigned long long>(block), count);
        buffer_release(bb);
        return -einval;
    }
    int err = E4_JNL_WRITE_ACCESS(h, bb);
    if (!err)
        err = E4_JNL_WRITE_ACCESS(h, db);
    e4_mb_buddy_handle b;
    if (!err)
        err = e4_mb_buddy_load(sb, group, &b);
    if (!err) {
        u8* map = static_cast<u8*>(buffer_address(bb));
        u32 clusters = (count + fs->cluster_ratio - 1) >> fs->cluster_bits;
        u32 set = 0;
        for (u32 i = 0; i < clusters; ++i) {
            // A bit found clear is only reported. It is left out of set, so the free counts grow
            // by the bits that really change.
            if (e4_mb_test(map, off + i))
                ++set;
            else
                e4v_error(fs, "e4_group_blocks_add", __LINE__, "bit already cleared for block %llu",
                          static_cast<unsigned long long>(block + i));
        }
        e4_group_lock(fs, group);
        e4_mb_bits_clear(map, off, clusters);
        e4_mb_buddy_free(nullptr, &b, off, s32(clusters));
        e4_gd_free_clusters_set(fs, d, e4_gd_free_clusters(fs, d) + set);
        e4_group_desc_csum_set(fs, group, d);
        e4_group_unlock(fs, group);
        batched_counter_add(&fs->free_clusters, s64(set));
        flex_add(fs, group, s64(set));
        e4_mb_buddy_unload(&b);
        err = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
        int e2 = E4_JNL_DIRTY_METADATA(h, nullptr, db);
        if (!err)
            err = e2;
    }
    buffer_release(bb);
    if (err)
        E4_ERROR_STD(sb, err);
    return err;
}

namespace {

// Trims the free runs of at least minblocks clusters in [start, max] of a group.
s64 trim_group(superblock_record* sb, u32 group, u32 start, u32 max, u32 minblocks) {
    e4_fs_info* fs = e4_sb(sb);
    tracepoint_fire(tracepoint_e4_ev_trim_group, static_cast<const superblock_record*>(sb), group, s32(start),
                    s32(max + 1 - start));
    e4_mb_buddy_handle b;
    if (int err = e4_mb_buddy_load(sb, group, &b)) {
        e4v_error(fs, "e4_trim", __LINE__, "Error in loading buddy information for %u", group);
        return err;
    }
    e4_mb_group_info* g = b.info;
    s64 count = 0;
    e4_group_lock(fs, group);
    // A pass with the same or a smaller minimum has covered this group already. After a trim with
    // minimum 8, a request for 16 is skipped, while one for 4 scans again.
    if ((__atomic_load_n(&g->state, __ATOMIC_ACQUIRE) & e4_mb_trimmed) && minblocks >= fs->last_trim_minlen) {
        e4_group_unlock(fs, group);
        e4_mb_buddy_unload(&b);
        return 0;
    }
    if (s32(start) < g->first_free)
        start = u32(g->first_free);
    s32 free_total = 0;
    while (start <= max) {
        // max is inclusive, so the searches are bounded by max + 1. For a free run 5 to 9, start
        // is 5 and next is 10; the scan resumes at 11, as 10 is known to be in use.
        start = e4_mb_next_zero(b.bitmap, max + 1, start);
        if (start > max)
            break;
        u32 next = e4_mb_next_set(b.bitmap, max + 1, start);
        if (next - start >= minblocks) {
            // Taken from the buddy while the lock is let go around the discard.
            e4_mb_extent ex{0, s32(start), group, s32(next - start)};
            tracepoint_fire(tracepoint_e4_ev_trim_extent, static_cast<const superblock_record*>(sb), group, ex.start,
                            ex.len);
            e4_mb_buddy_mark_used(&b, &ex);
            e4_group_unlock(fs, group);
            discard_range(fs, group, ex.start, ex.len);
            e4_group_lock(fs, group);
            e4_mb_buddy_free(nullptr, &b, start, ex.len);
            count += next - start;
        }
        free_total += s32(next - start);
        start = next + 1;
        task_record* t = current_task();
        if (t && fatal_signal_pending(t)) {
            // A killed caller gets the error in place of the clusters trimmed so far in this
            // group.
            count = -restart_sys;
            break;
        }
        // The lock is let go after each run so that others can use the group during a long scan.
        // The bitmap may change meanwhile, which is why each search reads it afresh.
        e4_group_unlock(fs, group);
        voluntary_resched();
        e4_group_lock(fs, group);
        // free_total includes the runs that were too short. With 100 clusters free, 95 seen and a
        // minimum of 8, the 5 left cannot form a long enough run.
        if (g->free - free_total < s32(minblocks))
            break;
    }
    // An interrupted scan does not set the mark, so it cannot cause a later trim to skip the
    // group.
    if (count >= 0)
        __atomic_fetch_or(&g->state, e4_mb_trimmed, __ATOMIC_RELAXED);
    e4_group_unlock(fs, group);
    e4_mb_buddy_unload(&b);
    return count;
}

}  // namespace

int e4_trim(superblock_record* sb, e4_trim_range* range) {
    e4_fs_info* fs = e4_sb(sb);
    u32 bits = fs->block_bits;
    u64 start = range->start >> bits;
    // end is the last block, inclusive: with 4096-byte blocks, start 8192 and length 40960 give
    // blocks 2 to 11. A length under one block would make the subtraction wrong, and the check
    // below rejects it.
    u64 end = start + (range->length >> bits) - 1;
    u64 minlen = range->minlen >> bits;
    u64 blocks = e4_blocks_count(fs);
    if (minlen > fs->clusters_per_group || start >= blocks || range->length < fs->block_size)
        return -einval;
    if (end >= blocks)
        end = blocks - 1;
    if (end <= fs->disk->first_data_block) {
        range->length = 0;
        return 0;
    }
    if (start < fs->disk->first_data_block)
        start = fs->disk->first_data_block;
    u32 first_group = 0, first_off = 0, last_group = 0, last_off = 0;
    e4_block_to_group_offset(fs, start, &first_group, &first_off);
    e4_block_to_group_offset(fs, end, &last_group, &last_off);
    s64 trimmed = 0;
    int err = 0;
    for (u32 g = first_group; g <= last_group; ++g) {
        e4_mb_group_info* info = e4_mb_group(fs, g);
        // The group's free count is read just below and has to be set up first.
        if (__atomic_load_n(&info->state, __ATOMIC_ACQUIRE) & e4_mb_need_init)
            if ((err = e4_mb_group_init(sb, g)))
                break;
        u32 last = g == last_group ? last_off : e4_group_cluster_count(fs, g) - 1;
        if (info->free >= s32(minlen)) {
            s64 n = trim_group(sb, g, g == first_group ? first_off : 0, last, u32(minlen));
            if (n < 0) {
                err = int(n);
                break;
            }
            trimmed += n;
        }
    }
    // Stored only after a full pass, because trim_group relies on it when it skips marked groups.
    if (!err)
        fs->last_trim_minlen = u32(minlen);
    // Set on failure too: the caller learns how many bytes were trimmed in the groups finished
    // before the error. Three clusters of 16 blocks of 4096 bytes give 196608.
    range->length = u64(trimmed) << fs->cluster_bits << bits;
    return err;
}

}  // namespace kern
