// The regular allocator: the goal first, then up to four passes over the groups, each with
// its own test of which groups are worth loading (a chunk of the request's power-of-two order,
// a fair average run, enough free space, anything) and its own scan of a loaded group.
#include "base/assertion.h"
#include "ext4/mount/e4_error.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/alloc/e4_mb.h"

namespace kern {

namespace {

// The 1-based position of the highest set bit: 8 gives 4. Zero is answered apart because
// __builtin_clz is undefined for it.
u32 fls32(u32 v) { return v ? 32 - u32(__builtin_clz(v)) : 0; }

void stat_add(u32* counter, u32 n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

u64 group_first(e4_fs_info* fs, u32 group) { return e4_group_first_block(fs, group); }

void limits_check(e4_mb_context* ac, e4_mb_buddy_handle* b, int finished) {
    e4_mb_state* mb = ac->fs->mb;
    if (ac->status == e4_ac_found)
        return;
    // Enough extents seen: the walk ends with e4_ac_break and the best one stays in ac->best for
    // best_retry. Under mb_first this limit does not apply.
    if (ac->found > mb->max_to_scan && !(ac->flags & mb_first)) {
        ac->status = e4_ac_break;
        return;
    }
    if (ac->best.len < ac->goal.len)
        return;
    // Only a candidate in the group at hand can be taken, since that is the group locked and
    // loaded. It is accepted once more than min_to_scan extents were seen, or at the group's end.
    if ((finished || ac->found > mb->min_to_scan) && ac->best.group == b->group) {
        e4_mb_extent ex{};
        e4_mb_extent_find(b, u32(ac->best.start), ac->goal.len, &ex);
        if (ex.len >= ac->goal.len) {
            ac->best = ex;
            e4_mb_best_use(ac, b);
        }
    }
}

// While the best is too short the longer extent wins; once it covers the goal, the shorter one
// that still exceeds the goal wins. For a goal of 10, extents of 6, 8, 14 and 12 leave 12 as the
// best, while a 10 is taken at once.
void extent_measure(e4_mb_context* ac, e4_mb_extent* ex, e4_mb_buddy_handle* b) {
    e4_mb_extent* best = &ac->best;
    ac->found++;
    if ((ac->flags & mb_first) || ex->len == ac->goal.len) {
        *best = *ex;
        e4_mb_best_use(ac, b);
        return;
    }
    if (best->len == 0) {
        *best = *ex;
    } else if (best->len < ac->goal.len) {
        if (ex->len > best->len)
            *best = *ex;
    } else if (ex->len > ac->goal.len) {
        if (ex->len < best->len)
            *best = *ex;
    }
    limits_check(ac, b, 0);
}

// Splits the smallest free chunk that can hold the request, whose length must be exactly 1 <<
// ac->order. With order 4, no free chunk of 16 and bit 3 clear in the order-5 map, the chunk
// starts at 3 << 5 = 96 and is 32 long; e4_mb_best_use trims it to 16, as the last assertion
// expects.
void scan_power2(e4_mb_context* ac, e4_mb_buddy_handle* b) {
    e4_mb_state* mb = ac->fs->mb;
    KERN_ASSERT(ac->order > 0);
    for (u32 i = ac->order; i < mb->orders; ++i) {
        if (!b->info->counters[i])
            continue;
        u32 max = 0;
        u8* buddy = e4_mb_buddy_find(b, i, &max);
        u32 k = e4_mb_next_zero(buddy, max, 0);
        KERN_ASSERT(k < max);
        ac->found++;
        ac->best = {0, s32(k << i), b->group, s32(1u << i)};
        e4_mb_best_use(ac, b);
        KERN_ASSERT(ac->best.len == ac->goal.len);
        if (mb->stats)
            stat_add(&mb->st_2orders, 1);
        return;
    }
}

void scan_stripe(e4_mb_context* ac, e4_mb_buddy_handle* b) {
    e4_fs_info* fs = ac->fs;
    u32 stripe = fs->stripe;
    u64 first = group_first(fs, b->group);
    // Alignment counts from the start of the volume, not of the group: with a stripe of 48 and a
    // group starting at block 32768, the first boundary is 32784, so the scan starts at offset 16.
    u64 aligned = (first + stripe - 1) / stripe * stripe;
    for (u32 i = u32(aligned - first); i < fs->clusters_per_group; i += stripe) {
        if (e4_mb_test(b->bitmap, i))
            continue;
        e4_mb_extent ex{};
        if (e4_mb_extent_find(b, i, s32(stripe), &ex) >= s32(stripe)) {
            ac->found++;
            ac->best = ex;
            e4_mb_best_use(ac, b);
            return;
        }
    }
}

void scan_complex(e4_mb_context* ac, e4_mb_buddy_handle* b) {
    e4_fs_info* fs = ac->fs;
    s32 free = b->info->free;
    KERN_ASSERT(free > 0);
    u32 i = u32(b->info->first_free < 0 ? 0 : b->info->first_free);
    while (free > 0 && ac->status == e4_ac_continue) {
        i = e4_mb_next_zero(b->bitmap, fs->clusters_per_group, i);
        if (i >= fs->clusters_per_group) {
            e4_group_locked_error(__func__, __LINE__, ac->sb, b->group, 0, 0,
                                  "%d free clusters as per group info. But bitmap says 0", free);
            break;
        }
        e4_mb_extent ex{};
        e4_mb_extent_find(b, i, ac->goal.len, &ex);
        KERN_ASSERT(ex.len > 0);
        // A run longer than the clusters left to find shows that bitmap and group record disagree,
        // so scanning stops before the run can be chosen.
        if (free < ex.len) {
            e4_group_locked_error(__func__, __LINE__, ac->sb, b->group, 0, 0,
                                  "%d free clusters as per group info. But got %d clusters", free, ex.len);
            break;
        }
        extent_measure(ac, &ex, b);
        i += u32(ex.len);
        free -= ex.len;
    }
    limits_check(ac, b, 1);
}

int goal_try(e4_mb_context* ac) {
    if (!(ac->flags & mb_try_goal))
        return 0;
    e4_fs_info* fs = ac->fs;
    e4_mb_buddy_handle b;
    if (e4_mb_buddy_load(ac->sb, ac->goal.group, &b))
        return 0;  // an unreadable bitmap (reported): the goal group is passed over
    e4_group_lock(fs, ac->goal.group);
    e4_mb_extent ex{};
    s32 len = 0;
    if (u32(ac->goal.start) < fs->clusters_per_group)
        len = e4_mb_extent_find(&b, u32(ac->goal.start), ac->goal.len, &ex);
    if (len >= ac->goal.len && ac->goal.len == s32(fs->stripe) && fs->stripe) {
        // A goal of one whole stripe is taken here only on a stripe boundary; otherwise the passes
        // look for a place.
        u64 start = group_first(fs, ac->goal.group) + u64(ex.start);
        if (start % fs->stripe == 0) {
            ac->found++;
            ac->best = ex;
            e4_mb_best_use(ac, &b);
        }
    } else if (len >= ac->goal.len || (len > 0 && (ac->flags & mb_merge))) {
        // mb_merge also accepts a run shorter than the goal: with 8 wanted and 3 free there, 3 are
        // allocated.
        ac->found++;
        ac->best = ex;
        e4_mb_best_use(ac, &b);
    }
    e4_group_unlock(fs, ac->goal.group);
    e4_mb_buddy_unload(&b);
    return 0;
}

// The group lock was dropped after the scan, so others may have used the remembered extent since.
// It is looked up again under the lock and what is left, even a shorter run, is taken; if nothing
// is left, ac->status stays as it was.
void best_retry(e4_mb_context* ac) {
    e4_mb_buddy_handle b;
    if (e4_mb_buddy_load(ac->sb, ac->best.group, &b))
        return;
    e4_group_lock(ac->fs, ac->best.group);
    e4_mb_extent ex{};
    e4_mb_extent_find(&b, u32(ac->best.start), ac->best.len, &ex);
    if (ex.len > 0) {
        ac->best = ex;
        e4_mb_best_use(ac, &b);
    }
    e4_group_unlock(ac->fs, ac->best.group);
    e4_mb_buddy_unload(&b);
}

// One pass over n groups from the goal group.
int groups_walk(e4_mb_context* ac, u32 n, int cr) {
    e4_fs_info* fs = ac->fs;
    ac->criterion = u8(cr);
    u32 group = ac->goal.group;
    // Visits each group once, wrapping at n: with 10 groups and a goal in 7 the order is 7, 8, 9,
    // then 0 to 6. The goal group must be below n, which e4_mb_allocator_run ensures.
    for (u32 i = 0; i < n; ++i, ++group) {
        if (group >= n)
            group = 0;
        if (!e4_mb_group_good_prep(ac, group, cr))
            continue;
        e4_mb_buddy_handle b;
        if (int err = e4_mb_buddy_load(ac->sb, group, &b)) {
            if (err == -eio)
                continue;  // an unreadable bitmap (reported): the group is passed over
            return err;
        }
        e4_group_lock(fs, group);
        // Repeated under the lock, because the group may have lost space since the unlocked test.
        // That first test saves loading hopeless groups and does the initialisation that may
        // sleep.
        if (!e4_mb_group_good_prep(ac, group, cr)) {
            e4_group_unlock(fs, group);
            e4_mb_buddy_unload(&b);
            continue;
        }
        ac->groups_scanned++;
        if (cr == 0)
            scan_power2(ac, &b);
        else if (cr == 1 && fs->stripe && ac->goal.len % s32(fs->stripe) == 0)
            scan_stripe(ac, &b);
        else
            scan_complex(ac, &b);
        e4_group_unlock(fs, group);
        e4_mb_buddy_unload(&b);
        if (ac->status != e4_ac_continue)
            break;
    }
    return 0;
}

}  // namespace

// The order for pass 0, or 0 to skip that pass. With order2_reqs at 2, a length of 16 gives i = 5
// and order 4; 12 is no power of two and 1 is below the threshold, so both give 0.
u32 e4_mb_request_order(e4_mb_state* mb, s32 goal_len) {
    u32 i = fls32(u32(goal_len));
    if (i >= mb->order2_reqs && i > 0 && u32(goal_len) == (1u << (i - 1)))
        return i - 1;
    return 0;
}

int e4_mb_group_good_prep(e4_mb_context* ac, u32 group, int cr) {
    KERN_ASSERT(cr >= 0 && cr < 4);
    e4_fs_info* fs = ac->fs;
    e4_mb_group_info* g = e4_mb_group(fs, group);
    if (__atomic_load_n(&g->state, __ATOMIC_ACQUIRE) & e4_mb_need_init) {
        if (spinlock_is_held(e4_group_lock_ptr(fs, group)))
            return 0;  // cannot sleep here; the unlocked test initialised it already
        if (e4_mb_group_init(ac->sb, group))
            return 0;
    }
    s32 free = g->free, fragments = g->fragments;
    if (free <= 0 || fragments <= 0)
        return 0;
    switch (cr) {
    case 0: {
        KERN_ASSERT(ac->order > 0);
        u32 flex = e4_flex_size(fs);
        if ((ac->flags & mb_data) && flex >= 4 && group % flex == 0)
            return 0;
        return g->largest_order >= s32(ac->order);
    }
    case 1:
        // 1000 free clusters in 50 fragments average 20, so a goal of up to 20 passes.
        return free / fragments >= ac->goal.len;
    case 2:
        return free >= ac->goal.len;
    default:
        return 1;
    }
}

// Commits ac->best with the group's lock held by the caller. A request can be committed once only,
// as the second assertion enforces.
void e4_mb_best_use(e4_mb_context* ac, e4_mb_buddy_handle* b) {
    KERN_ASSERT(ac->best.group == b->group);
    KERN_ASSERT(ac->status != e4_ac_found);
    if (ac->best.len > ac->goal.len)
        ac->best.len = ac->goal.len;
    ac->best.logical = ac->goal.logical;
    u32 ret = e4_mb_buddy_mark_used(b, &ac->best);
    ac->final = ac->best;
    ac->status = e4_ac_found;
    // The result packs two values: 0x0003000a gives a tail of 10 and a split order of 3.
    ac->tail = u16(ret & 0xffff);
    ac->split_order = u16(ret >> 16);
    if (ac->flags & mb_stream) {
        spinlock_guard guard(&ac->fs->md_lock);
        ac->fs->mb->last_group = ac->final.group;
        ac->fs->mb->last_start = ac->final.start;
    }
}

// Returns 0 even when no space was found, so the caller must look at ac->status.
int e4_mb_allocator_run(e4_mb_context* ac) {
    e4_fs_info* fs = ac->fs;
    e4_mb_state* mb = fs->mb;
    u32 n = fs->groups;
    if (ac->inode && !e4_has_extents(e4_i(ac->inode)) && fs->blockfile_groups)
        n = fs->blockfile_groups;
    KERN_ASSERT(ac->status != e4_ac_found);
    if (int err = goal_try(ac))
        return err;
    if (ac->status == e4_ac_found || (ac->flags & mb_goal_only))
        return 0;
    ac->order = u8(e4_mb_request_order(mb, ac->goal.len));
    // A stream request goes on from the last recorded position, but only after goal_try has had
    // its chance at the original goal.
    if (ac->flags & mb_stream) {
        spinlock_guard guard(&fs->md_lock);
        ac->goal.group = mb->last_group;
        ac->goal.start = mb->last_start;
    }
    if (ac->goal.group >= n)
        ac->goal.group = 0;
    for (int cr = ac->order ? 0 : 1; cr < 4 && ac->status == e4_ac_continue; ++cr)
        if (int err = groups_walk(ac, n, cr))
            return err;
    if (ac->best.len > 0 && ac->status != e4_ac_found && !(ac->flags & mb_first)) {
        best_retry(ac);
        if (ac->status != e4_ac_found) {
            // The remembered extent is gone, so the search starts afresh with mb_first, which
            // makes extent_measure take the first free run of any length.
            ac->best = {};
            ac->status = e4_ac_continue;
            ac->flags |= mb_first;
            stat_add(&mb->st_lost_chunks, 1);
            if (int err = groups_walk(ac, n, 3))
                return err;
        }
    }
    return 0;
}

}  // namespace kern
