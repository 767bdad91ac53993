// Allocation requests: the claim on free space, the context, the choice between the file's own
// preallocations and this CPU's shared ones, the normalised window, the search, and the
// marking of what was found in the on-disk bitmap and descriptor.
#include "base/assertion.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "ext4/mount/e4_error.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_vol_report.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// A negative count wraps when cast to u64, and the unsigned atomic add then acts as a subtraction,
// so one helper serves both directions. Without a flex group table there is nothing to keep.
void flex_add(e4_fs_info* fs, u32 group, s64 clusters) {
    if (!fs->flex_groups)
        return;
    __atomic_fetch_add(&fs->flex_groups[e4_flex_group(fs, group)].free_clusters, u64(clusters), __ATOMIC_RELAXED);
}

// Position of the highest set bit counted from 1: 1 gives 1, 8 gives 4. Zero is tested first
// because __builtin_clz(0) is undefined.
u32 fls32(u32 v) { return v ? 32 - u32(__builtin_clz(v)) : 0; }

// Takes an uninitialised group's descriptor to its built free count (group lock held).
void desc_uninit_clear(e4_fs_info* fs, u32 group, e4_disk_group_desc* d) {
    // This has to run before the caller subtracts its clusters, since it replaces the stored free
    // count with the initial one. Once the flag is clear, later calls leave the count alone.
    if (d->flags & ext_bg_block_uninit) {
        d->flags &= u16(~ext_bg_block_uninit);
        e4_gd_free_clusters_set(fs, d, e4_group_free_clusters_initial(fs, group, d));
    }
}

// The holds of a context on its preallocation, given up (its first release step).
void prealloc_holds_drop(e4_mb_context* ac) {
    e4_mb_prealloc* pa = ac->pa;
    if (!pa)
        return;
    // A group preallocation is consumed from its front, so what was taken moves its start and
    // shrinks it. With one-block clusters, physical 1000, len and free 512 and a best.len of 8
    // become 1008, 504 and 504. The amount comes from ac->best.len, so a caller that took nothing
    // must zero that first, and nobody may clear best before this call.
    if (pa->kind == e4_pa_group) {
        bool relink = false;
        {
            spinlock_guard guard(&pa->lock);
            pa->physical += u64(ac->best.len) << ac->fs->cluster_bits;
            pa->logical += u32(ac->best.len) << ac->fs->cluster_bits;
            pa->free -= ac->best.len;
            pa->len -= ac->best.len;
            relink = pa->free > 0;
        }
        // The decision was made under pa->lock, which is already dropped here, so the two
        // spinlocks are not nested. The node leaves its present list before
        // e4_mb_prealloc_add_trim gets it.
        if (relink) {
            e4_mb_locality_group* lg = pa->lg;
            {
                spinlock_guard guard(&lg->list_lock);
                if (!list_empty(&pa->owner_link))
                    list_del_init(&pa->owner_link);
            }
            e4_mb_prealloc_add_trim(ac, pa);
        }
    }
    e4_mb_prealloc_put(ac, pa);
    // Clearing the pointer makes a second call a no-op. That matters because e4_alloc_blocks may
    // drop the holds in its retry loop and again through e4_mb_context_release.
    ac->pa = nullptr;
}

// A surplus no preallocation could keep goes straight back to the buddy.
void surplus_return(e4_mb_context* ac) {
    e4_mb_buddy_handle b;
    if (e4_mb_buddy_load(ac->sb, ac->best.group, &b))
        return;
    e4_group_lock(ac->fs, ac->best.group);
    // The first requested.len clusters stay with the request and the tail is freed. For best.start
    // 100, best.len 64 and a request of 8, this frees 56 clusters from 108.
    e4_mb_buddy_free(nullptr, &b, u32(ac->best.start + ac->requested.len), ac->best.len - ac->requested.len);
    e4_group_unlock(ac->fs, ac->best.group);
    e4_mb_buddy_unload(&b);
    ac->best.len = ac->requested.len;
}

}  // namespace

// Picks the window to allocate for a file of the given size. size is in bytes, logical and len are
// in blocks, and both results are in blocks. Up to 1 MiB the window starts at block 0 and is the
// next step up; above that it is an aligned slice around logical. With 4 KiB blocks, 20 KiB gives
// start 0 and length 8, while 3 MiB at block 700 gives a 2 MiB slice: 700 >> 9 is 1, so start 512
// and length 512.
void e4_mb_window(u64 size, u32 logical, u32 len, u32 block_bits, u64* start, u64* length) {
    constexpr u64 kib = 1024, mib = 1024 * 1024;
    // Caps the window by block size. With 1 KiB blocks max is 2048, so files over 1 MiB stay at 2
    // MiB windows; 2 KiB blocks stop at 4 MiB and 4 KiB blocks at 8 MiB. The last branch is
    // reached only with larger blocks.
    u64 max = 2ull << block_bits;
    u64 wsize = 0, woff = 0;
    if (size <= 16 * kib) {
        wsize = 16 * kib;
    } else if (size <= 32 * kib) {
        wsize = 32 * kib;
    } else if (size <= 64 * kib) {
        wsize = 64 * kib;
    } else if (size <= 128 * kib) {
        wsize = 128 * kib;
    } else if (size <= 256 * kib) {
        wsize = 256 * kib;
    } else if (size <= 512 * kib) {
        wsize = 512 * kib;
    } else if (size <= 1 * mib) {
        wsize = 1 * mib;
    } else if (size <= 4 * mib || max <= 2048) {
        wsize = 2 * mib;
        woff = u64(logical >> (21 - block_bits)) << 21;
    } else if (size <= 8 * mib || max <= 4096) {
        wsize = 4 * mib;
        woff = u64(logical >> (22 - block_bits)) << 22;
    } else if (len <= ((8 * mib) >> block_bits) || max <= 8192) {
        wsize = 8 * mib;
        woff = u64(logical >> (23 - block_bits)) << 23;
    } else {
        wsize = u64(len) << block_bits;
        woff = u64(logical) << block_bits;
    }
    *length = wsize >> block_bits;
    *start = woff >> block_bits;
}

// Fills the context from the request and picks the allocation policy. On the group path it returns
// with the locality group's mutex held, so each call must be paired with e4_mb_context_release.
int e4_mb_context_init(e4_mb_context* ac, e4_alloc_request* req) {
    inode_record* inode = req->inode;
    superblock_record* sb = inode->sb;
    e4_fs_info* fs = e4_sb(sb);
    e4_mb_state* mb = fs->mb;
    // Blocks round up to clusters: with 16 blocks per cluster, 20 blocks make 2 clusters. The
    // result is then kept between 1 and a little less than a whole group.
    u32 len = (req->length + fs->cluster_ratio - 1) >> fs->cluster_bits;
    u32 cap = fs->clusters_per_group > 10 ? fs->clusters_per_group - 10 : fs->clusters_per_group;
    if (len > cap)
        len = cap;
    if (!len)
        len = 1;
    u64 goal = req->goal;
    // A goal outside the volume is replaced by the first data block, so the group and offset
    // computed from it stay in range.
    if (goal < fs->disk->first_data_block || goal >= e4_blocks_count(fs))
        goal = fs->disk->first_data_block;
    u32 group = 0, offset = 0;
    e4_block_to_group_offset(fs, goal, &group, &offset);
    *ac = {};
    // Rounds down to a cluster boundary; the mask relies on cluster_ratio being a power of two.
    ac->best.logical = req->logical & ~(fs->cluster_ratio - 1);
    ac->status = e4_ac_continue;
    ac->sb = sb;
    ac->fs = fs;
    ac->inode = inode;
    ac->requested = {ac->best.logical, s32(offset), group, s32(len)};
    ac->goal = ac->requested;
    ac->flags = req->flags;
    ac->left_logical = req->left_logical;
    ac->right_logical = req->right_logical;
    ac->left_physical = req->left_physical;
    ac->right_physical = req->right_physical;
    // Metadata and goal-only requests use neither streaming nor the shared preallocations, so they
    // leave before any policy is chosen.
    if (!(ac->flags & mb_data) || (ac->flags & mb_goal_only))
        return 0;
    // Both sizes are in blocks: where this request ends and where the file ends, rounded up.
    u64 size = u64(ac->requested.logical) + (u64(len) << fs->cluster_bits);
    u64 isize = (u64(inode_size_read(inode)) + fs->block_size - 1) >> fs->block_bits;
    // A request ending exactly at the end of a file with no writers, on a volume with little lock
    // contention, is taken as the file's tail, and nothing extra is set aside for it.
    if (size == isize && __atomic_load_n(&fs->lock_contention, __ATOMIC_RELAXED) <= 2 &&
        __atomic_load_n(&inode->writers, __ATOMIC_RELAXED) == 0) {
        ac->flags |= mb_no_prealloc;
        return 0;
    }
    // The larger of the two sizes decides. Above stream_request the file gets its own window; at
    // or below it the request shares this CPU's locality group.
    if (mb->group_prealloc == 0 || (size > isize ? size : isize) > mb->stream_request) {
        ac->flags |= mb_stream;
        return 0;
    }
    KERN_ASSERT(!ac->lg);
    u32 cpu = u32(this_cpu_id());
    // The task may move to another CPU after this lookup. That is harmless, because the mutex and
    // not the CPU number protects the group. An index past the table falls back to entry 0.
    ac->lg = &mb->lgs[cpu < mb->lg_count ? cpu : 0];
    ac->flags |= mb_group_alloc;
    mutex_acquire(&ac->lg->mutex);
    return 0;
}

// Widens ac->goal and leaves ac->requested as it was, so every early return simply searches for
// the original request.
void e4_mb_request_normalize(e4_mb_context* ac, e4_alloc_request* req) {
    (void)req;
    if (!(ac->flags & mb_data) || (ac->flags & (mb_no_prealloc | mb_goal_only)))
        return;
    e4_fs_info* fs = ac->fs;
    if (ac->flags & mb_group_alloc) {
        KERN_ASSERT(ac->lg);
        // Group requests aim for a fixed shared chunk; what the request does not use can become a
        // group preallocation.
        ac->goal.len = s32(fs->mb->group_prealloc);
        return;
    }
    u32 bits = fs->block_bits;
    u32 logical = ac->requested.logical;
    u64 size = (u64(logical) + (u64(ac->requested.len) << fs->cluster_bits)) << bits;
    u64 isize = u64(inode_size_read(ac->inode));
    if (isize > size)
        size = isize;
    u64 start = 0, wsize = 0;
    e4_mb_window(size, logical, u32(ac->requested.len), bits, &start, &wsize);
    // Keep clear of the mapped neighbours.
    if (ac->left_physical && start <= ac->left_logical) {
        // A zero physical address means there is no neighbour. For a window of 512 blocks at 512
        // and a left neighbour at 599, cut is 88, leaving 424 blocks from 600. A right neighbour
        // at 900 then trims that to 300.
        u64 cut = ac->left_logical + 1 - start;
        wsize = wsize > cut ? wsize - cut : 0;
        start = ac->left_logical + 1;
    }
    if (ac->right_physical && start + wsize > ac->right_logical)
        wsize = ac->right_logical > start ? ac->right_logical - start : 0;
    u64 end = start + wsize;
    // And of the file's preallocations.
    e4_inode_mem* ei = e4_i(ac->inode);
    {
        // The list lock is taken first and each entry's lock inside it.
        spinlock_guard guard(&ei->prealloc_lock);
        for (list_node* l = ei->prealloc_list.next; l != &ei->prealloc_list; l = l->next) {
            e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, owner_link);
            spinlock_guard pg(&pa->lock);
            if (pa->deleted)
                continue;
            u64 pa_end = u64(pa->logical) + (u64(pa->len) << fs->cluster_bits);
            // One that holds the block itself was passed over (used up or out of reach):
            // no window then.
            if (logical >= pa->logical && logical < pa_end)
                return;
            // Entries outside the window do not matter. The rest lie wholly before or after the
            // requested block, so each one can only raise start or lower end, and the block itself
            // stays inside.
            if (pa->logical >= end || pa_end <= start)
                continue;
            if (pa_end <= logical)
                start = pa_end;
            else if (pa->logical > logical)
                end = pa->logical;
        }
    }
    wsize = end - start;
    if (!(start <= logical && logical < end) || wsize == 0 || wsize > fs->clusters_per_group) {
        // A window that cannot hold the request: the request as it was.
        e4v_log(fs, KERN_ERR, "normalised window %llu/%llu misses block %u", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(wsize), logical);
        return;
    }
    // The window is in blocks and the goal in clusters, so the length rounds up, and it never
    // falls below what was requested.
    ac->goal.logical = u32(start);
    ac->goal.len = s32((wsize + fs->cluster_ratio - 1) >> fs->cluster_bits);
    if (ac->goal.len < ac->requested.len)
        ac->goal.len = ac->requested.len;
    // If the window touches the right neighbour, aim to end just before it on disk: 300 blocks
    // ahead of physical 50000 gives a goal of 49700.
    if (ac->right_physical && ac->right_logical == start + wsize && ac->right_physical > wsize) {
        u32 g = 0;
        s32 o = 0;
        e4_mb_group_of_block(fs, ac->right_physical - wsize, &g, &o);
        ac->goal.group = g;
        ac->goal.start = o;
        ac->flags |= mb_try_goal;
    }
    // Runs second, so when the window touches both neighbours, continuing the left one wins.
    if (ac->left_physical && ac->left_logical + 1 == start) {
        u32 g = 0;
        s32 o = 0;
        e4_mb_group_of_block(fs, ac->left_physical + 1, &g, &o);
        if (g < fs->groups) {
            ac->goal.group = g;
            ac->goal.start = o;
            ac->flags |= mb_try_goal;
        }
    }
}

// Makes the found extent permanent in the bitmap, the descriptor and the counters under the
// caller's handle. Returns -eagain when the extent overlapped metadata and was fenced off, which
// tells e4_alloc_blocks to search again.
int e4_mb_mark_disk_used(e4_mb_context* ac, journal2_handle* h, u32 reserved) {
    KERN_ASSERT(ac->status == e4_ac_found && ac->best.len > 0);
    e4_fs_info* fs = ac->fs;
    u32 group = ac->best.group;
    block_buffer* bb = e4_block_bitmap_read(fs, group);
    if (!bb)
        return -eio;
    block_buffer* db = nullptr;
    e4_disk_group_desc* d = nullptr;
    // The journal must grant write access to both buffers before either is changed, so all of this
    // comes ahead of the first bit set.
    int err = E4_JNL_WRITE_ACCESS(h, bb);
    if (!err) {
        d = e4_group_desc_get(fs, group, &db);
        err = d ? E4_JNL_WRITE_ACCESS(h, db) : -eio;
    }
    if (err) {
        buffer_release(bb);
        return err;
    }
    u8* map = static_cast<u8*>(buffer_address(bb));
    u64 block = e4_group_first_block(fs, group) + (u64(ac->best.start) << fs->cluster_bits);
    u32 len = u32(ac->best.len) << fs->cluster_bits;
    if (!e4_data_range_valid(fs, block, len)) {
        e4v_error(fs, "e4_mb_mark_disk_used", __LINE__, "Allocating blocks %llu-%llu which overlap fs metadata",
                  static_cast<unsigned long long>(block), static_cast<unsigned long long>(block + len));
        // Fenced off for good: the clusters this sets leave the descriptor's and the volume's
        // free counts in the same handle, so the counts keep matching the bitmap.
        u32 newly = 0;
        // Clusters already marked are not counted twice: if 3 of 8 were set, only 5 leave the free
        // counts. The dirty claim is not touched, because the request still needs it for the next
        // search.
        e4_group_lock(fs, group);
        desc_uninit_clear(fs, group, d);
        for (s32 i = 0; i < ac->best.len; ++i)
            if (!e4_mb_test(map, u32(ac->best.start + i))) {
                e4_mb_set(map, u32(ac->best.start + i));
                ++newly;
            }
        u32 free = e4_gd_free_clusters(fs, d);
        e4_gd_free_clusters_set(fs, d, free > newly ? free - newly : 0);
        e4_group_desc_csum_set(fs, group, d);
        e4_group_unlock(fs, group);
        batched_counter_add(&fs->free_clusters, -s64(newly));
        flex_add(fs, group, -s64(newly));
        err = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
        int e2 = E4_JNL_DIRTY_METADATA(h, nullptr, db);
        buffer_release(bb);
        if (!err)
            err = e2;
        return err ? err : -eagain;
    }
    // Bitmap, free count and checksum change under one hold of the group lock. The checksum comes
    // last because it covers the descriptor's new contents.
    e4_group_lock(fs, group);
    e4_bits_set(map, u32(ac->best.start), u32(ac->best.len));
    desc_uninit_clear(fs, group, d);
    u32 free = e4_gd_free_clusters(fs, d);
    e4_gd_free_clusters_set(fs, d, free > u32(ac->best.len) ? free - u32(ac->best.len) : 0);
    e4_group_desc_csum_set(fs, group, d);
    e4_group_unlock(fs, group);
    // The clusters leave the free count and the claim taken in e4_alloc_blocks is dropped, so the
    // space is no longer counted as both free and spoken for. With mb_delalloc_reserved no claim
    // was made there, so none is dropped.
    batched_counter_add(&fs->free_clusters, -s64(ac->best.len));
    if (!(ac->flags & mb_delalloc_reserved))
        batched_counter_add(&fs->dirty_clusters, -s64(reserved));
    flex_add(fs, group, -s64(ac->best.len));
    err = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
    int e2 = E4_JNL_DIRTY_METADATA(h, nullptr, db);
    buffer_release(bb);
    return err ? err : e2;
}

int e4_mb_context_release(e4_mb_context* ac) {
    e4_mb_state* mb = ac->fs->mb;
    // Comes before the mutex release, so a group preallocation is advanced and relinked while its
    // locality group is still held.
    prealloc_holds_drop(ac);
    if (ac->flags & mb_group_alloc) {
        mutex_release(&ac->lg->mutex);
        ac->lg = nullptr;
    }
    // Statistics cover only requests whose goal was more than one cluster.
    if (mb->stats && ac->goal.len > 1) {
        __atomic_fetch_add(&mb->st_reqs, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&mb->st_allocated, u32(ac->best.len), __ATOMIC_RELAXED);
        if (ac->best.len >= ac->requested.len)
            __atomic_fetch_add(&mb->st_success, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&mb->st_ex_scanned, ac->found, __ATOMIC_RELAXED);
        if (ac->goal.start == ac->best.start && ac->goal.group == ac->best.group)
            __atomic_fetch_add(&mb->st_goals, 1, __ATOMIC_RELAXED);
        if (ac->found > mb->max_to_scan)
            __atomic_fetch_add(&mb->st_breaks, 1, __ATOMIC_RELAXED);
    }
    if (ac->op == e4_ac_op_regular)
        tracepoint_fire(tracepoint_e4_ev_allocator_result, static_cast<const e4_mb_context*>(ac));
    else
        tracepoint_fire(tracepoint_e4_ev_allocator_prealloc_result, static_cast<const e4_mb_context*>(ac));
    return 0;
}

// Returns the first block and writes the granted length back to req->length, which may be less
// than asked. On failure it returns 0 with req->length 0 and the reason in *err.
u64 e4_alloc_blocks(journal2_handle* h, e4_alloc_request* req, int* err) {
    *err = 0;
    tracepoint_fire(tracepoint_e4_ev_blocks_request, static_cast<const e4_alloc_request*>(req));
    u32 want_blocks = req->length ? req->length : 1;
    req->length = 0;
    e4_fs_info* fs = req->inode ? e4_sb(req->inode->sb) : nullptr;
    if (!fs || !fs->mb) {
        *err = -einval;
        return 0;
    }
    if (e4_read_only(fs)) {
        *err = -erofs;
        return 0;
    }
    inode_record* inode = req->inode;
    // Works on a copy, so the added flags and the reduced length do not reach the caller's
    // request.
    e4_alloc_request r = *req;
    r.length = want_blocks;
    u32 len = (want_blocks + fs->cluster_ratio - 1) >> fs->cluster_bits;
    u32 reserved = 0;
    if (__atomic_load_n(&e4_i(inode)->state, __ATOMIC_RELAXED) & e4_state_delalloc_reserved) {
        r.flags |= mb_delalloc_reserved;
    } else {
        // A nonzero result means the claim failed, and each failure halves it. With 16-block
        // clusters, 100 blocks ask for 7 clusters, then 3 (48 blocks), then 1, and then -enospc.
        while (len && e4_claim_clusters(fs, len, r.flags)) {
            voluntary_resched();  // let others finish before asking again
            len >>= 1;
        }
        if (!len) {
            *err = -enospc;
            return 0;
        }
        reserved = len;
        r.length = len << fs->cluster_bits;
        if (r.length > want_blocks)
            r.length = want_blocks;
    }
    e4_mb_context ac;
    e4_mb_context_init(&ac, &r);
    u64 block = 0;
    int e = 0;
    ac.op = e4_ac_op_prealloc;
    bool normalise = true;
    if (!e4_mb_use_prealloc(&ac)) {
        for (;;) {
            ac.op = e4_ac_op_regular;
            // Done once only; a search repeated after draining keeps the goal already computed.
            if (normalise)
                e4_mb_request_normalize(&ac, &r);
            normalise = false;
            e = e4_mb_allocator_run(&ac);
            if (e)
                break;
            // The search may find more than requested. The surplus becomes a new preallocation, or
            // goes back to the buddy if that fails.
            if (ac.status == e4_ac_found && ac.requested.len < ac.best.len) {
                int pe = (ac.flags & mb_group_alloc) ? e4_mb_group_prealloc_new(&ac) : e4_mb_inode_prealloc_new(&ac);
                if (pe)
                    surplus_return(&ac);
            }
            if (ac.status == e4_ac_found)
                break;
            // Nothing found: space held by unused preallocations goes back first.
            u32 needed = u32(ac.requested.len), freed = 0;
            tracepoint_fire(tracepoint_e4_ev_prealloc_discard_for_space, static_cast<const superblock_record*>(fs->sb),
                            s32(needed));
            for (u32 g = 0; g < fs->groups && needed; ++g) {
                u32 n = e4_mb_group_prealloc_drain(fs->sb, g, needed);
                freed += n;
                // Saturates at zero, since a group may give back more than is still needed. The
                // search repeats only if something was freed, which keeps the loop from spinning
                // on a full volume.
                needed -= n < needed ? n : needed;
            }
            if (!freed) {
                e = -enospc;
                break;
            }
            ac.best = {};
            ac.status = e4_ac_continue;
        }
    }
    while (!e && ac.status == e4_ac_found) {
        e = e4_mb_mark_disk_used(&ac, h, reserved);
        if (e != -eagain)
            break;
        // Fenced clusters: search again (the found extent stays marked in use).
        prealloc_holds_drop(&ac);
        ac.best = {};
        ac.status = e4_ac_continue;
        ac.op = e4_ac_op_regular;
        e = e4_mb_allocator_run(&ac);
        if (!e && ac.status != e4_ac_found)
            e = -enospc;
    }
    if (!e && ac.status == e4_ac_found) {
        block = e4_group_first_block(fs, ac.best.group) + (u64(ac.best.start) << fs->cluster_bits);
        u32 got = u32(ac.best.len) << fs->cluster_bits;
        // Whole clusters are allocated but only the blocks asked for are reported: 5 blocks out of
        // a 16-block cluster give a length of 5.
        req->length = got < want_blocks ? got : want_blocks;
    } else {
        if (e && e != -enospc && ac.pa && ac.pa->kind == e4_pa_inode) {
            spinlock_guard guard(&ac.pa->lock);
            ac.pa->free += ac.best.len;
        }
        if (!e)
            e = -enospc;
        // Tells prealloc_holds_drop, called through the release below, that nothing was taken from
        // a group preallocation.
        ac.best.len = 0;
    }
    e4_mb_context_release(&ac);
    if (!req->length && !(r.flags & mb_delalloc_reserved))
        batched_counter_add(&fs->dirty_clusters, -s64(reserved));
    // Tests r.flags for the reservation because that flag was added to the copy alone.
    if (!e && (r.flags & mb_delalloc_reserved) && !(req->flags & mb_data)) {
        // Tree blocks of a delayed run come out of the inode's metadata estimate.
        e4_inode_mem* ei = e4_i(inode);
        spinlock_guard guard(&ei->reservation_lock);
        ei->allocated_meta += (req->length + fs->cluster_ratio - 1) >> fs->cluster_bits;
    }
    *err = e;
    if (!req->length)
        block = 0;
    tracepoint_fire(tracepoint_e4_ev_blocks_allocated, static_cast<const e4_alloc_request*>(req), block);
    return block;
}

// Clears mb_data, so the request skips normalisation and the shared preallocations. count goes in
// as the wanted blocks and comes back as the granted ones, 0 on failure; a null count asks for one
// block.
u64 e4_metadata_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 flags, u32* count, int* err) {
    e4_alloc_request req{};
    req.inode = inode;
    req.goal = goal;
    req.length = count ? *count : 1;
    req.flags = (flags | e4_alloc_metadata) & ~u32(mb_data);
    u64 first = e4_alloc_blocks(h, &req, err);
    if (count)
        *count = req.length;
    return first;
}

// Lists are indexed by the power of two at or below the free count, with the last list taking
// everything larger: 8 and 15 both give order 3, and 16 gives 4 if there are that many lists.
u32 e4_mb_lg_list_of(s32 free) {
    u32 order = fls32(u32(free)) - 1;
    return order < e4_mb_lg_lists - 1 ? order : e4_mb_lg_lists - 1;
}

}  // namespace kern
