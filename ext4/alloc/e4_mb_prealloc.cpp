// Preallocations: the surplus of a found extent kept for the file's next blocks (inode kind,
// a logical range of the file) or for the next small files on this CPU (locality-group kind,
// used front to back). Their clusters are in use in the group's bitmap copy but free on disk
// until used. Lists are walked under their owner's lock with each record's lock taken, so a
// record unlinked from both its lists under those locks can be freed at once.
#include "base/assertion.h"
#include "base/sched_api.h"
#include "ext4/mount/e4_error.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_vol_report.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/inode.h"

namespace kern {

// Creates, hands out and takes back preallocated extents. e4_mb_use_prealloc looks for a record
// that fits a request and takes a reference on it; the two "new" functions wrap a fresh extent and
// serve the current request from it; e4_mb_prealloc_put drops the reference and retires used-up
// records. The discard and drain functions claim idle records by setting deleted under the
// record's lock, and whoever sets it unlinks and frees the record. Locks nest as group lock, then
// owner lock, then record lock, so the group lock is not taken while an owner lock is held.
u32 e4_mb_lg_list_of(s32 free);

namespace {

// One-based position of the highest set bit: 5 gives 3 and 1 gives 1. Zero is answered separately
// because __builtin_clz is undefined for it.
u32 fls32(u32 v) { return v ? 32 - u32(__builtin_clz(v)) : 0; }

e4_mb_prealloc* pa_new() {
    auto* pa = static_cast<e4_mb_prealloc*>(sized_alloc(sizeof(e4_mb_prealloc), alloc_kernel | alloc_zero));
    if (!pa)
        return nullptr;
    // Links start out pointing at themselves, so that a record not yet on a list can be tested
    // with list_empty and unlinked without harm.
    list_init(&pa->owner_link);
    list_init(&pa->group_link);
    list_init(&pa->tmp_link);
    spinlock_init(&pa->lock, "e4_pa_lock");
    // This first reference belongs to the allocation that creates the record. It keeps the discard
    // and drain functions away until e4_mb_prealloc_put drops it.
    pa->count = 1;
    return pa;
}

u64 cluster_block(e4_fs_info* fs, u32 group, s32 start) {
    return e4_group_first_block(fs, group) + (u64(start) << fs->cluster_bits);
}

// The end of the pending freed extent holding cluster c, or c when none holds it.
s32 freed_end(e4_mb_group_info* g, s32 c) {
    // Needs the group lock. A pending extent 10 to 14 gives 15 for cluster 12, while cluster 15
    // gives 15 back. A held cluster thus yields a larger number, and callers test for a result
    // equal to c.
    for (rbtree_node* n = g->freed_root.node; n;) {
        e4_mb_freed_extent* fe = container_of(n, e4_mb_freed_extent, node);
        if (c < fe->start)
            n = n->left;
        else if (c >= fe->start + fe->count)
            n = n->right;
        else
            return fe->start + fe->count;
    }
    return c;
}

void pa_unlink_owner(e4_mb_prealloc* pa) {
    // May be called with the group lock held, but not with the record's lock, which other paths
    // take inside the owner's lock. The empty test lets through a record that is not on its
    // owner's list.
    spinlock_guard guard(pa->owner_lock);
    if (!list_empty(&pa->owner_link))
        list_del_init(&pa->owner_link);
}

}  // namespace

// The caller either holds pa->lock or is the record's creator, and has checked that the request
// starts inside the record.
void e4_mb_use_inode_prealloc(e4_mb_context* ac, e4_mb_prealloc* pa) {
    e4_fs_info* fs = ac->fs;
    u64 start = pa->physical + (ac->requested.logical - pa->logical);
    u64 pa_end = pa->physical + (u64(pa->len) << fs->cluster_bits);
    u64 end = start + (u64(ac->requested.len) << fs->cluster_bits);
    // The request is cut at the record's end. With logical 100, physical 5000, len 64 and one
    // block per cluster, a request for 100 blocks at 110 starts at 5010 and stops at 5064, so 54
    // are served.
    if (end > pa_end)
        end = pa_end;
    s32 len = s32((end - start + fs->cluster_ratio - 1) >> fs->cluster_bits);
    u32 group = 0;
    s32 off = 0;
    e4_mb_group_of_block(fs, start, &group, &off);
    ac->best = {ac->requested.logical, off, group, len};
    ac->status = e4_ac_found;
    ac->pa = pa;
    KERN_ASSERT(start >= pa->physical && end <= pa_end && pa->free >= len);
    // Charged as soon as the part is chosen, so a following request sees only what is left.
    pa->free -= len;
}

static void use_group_prealloc(e4_mb_context* ac, e4_mb_prealloc* pa) {
    u32 group = 0;
    s32 off = 0;
    e4_mb_group_of_block(ac->fs, pa->physical, &group, &off);
    // The piece is taken at pa->physical, the front of what remains. Unlike the inode kind,
    // pa->free is not reduced here.
    ac->best = {ac->requested.logical, off, group, ac->requested.len};
    ac->status = e4_ac_found;
    ac->pa = pa;
}

// Returns 1 with ac->pa referenced and ac->best filled in, or 0 when no record fits. The file's
// own records are tried first, and the locality group only if mb_group_alloc is set.
int e4_mb_use_prealloc(e4_mb_context* ac) {
    if (!(ac->flags & mb_data))
        return 0;
    e4_fs_info* fs = ac->fs;
    e4_inode_mem* ei = e4_i(ac->inode);
    {
        spinlock_guard guard(&ei->prealloc_lock);
        for (list_node* l = ei->prealloc_list.next; l != &ei->prealloc_list; l = l->next) {
            e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, owner_link);
            u64 pa_end = u64(pa->logical) + (u64(pa->len) << fs->cluster_bits);
            if (ac->requested.logical < pa->logical || ac->requested.logical >= pa_end)
                continue;
            // A file without extents stores 32-bit block numbers, so a record reaching beyond them
            // is of no use to it.
            if (!e4_has_extents(ei) && pa->physical + (u64(pa->len) << fs->cluster_bits) > 0xFFFFFFFFull)
                continue;
            spinlock_guard pg(&pa->lock);
            if (!pa->deleted && pa->free) {
                // The reference is taken under pa->lock, where the discarding functions test count
                // and set deleted. Either they see the reference and leave the record, or this
                // walk sees deleted and passes on.
                __atomic_fetch_add(&pa->count, 1, __ATOMIC_RELAXED);
                e4_mb_use_inode_prealloc(ac, pa);
                ac->criterion = 10;
                return 1;
            }
        }
    }
    if (!(ac->flags & mb_group_alloc) || !ac->lg)
        return 0;
    // The power of two at or below the length: 5 clusters give order 2, and 8 give 3. Lengths
    // beyond the last list's order use the last list.
    u32 order = fls32(u32(ac->requested.len)) - 1;
    if (order > e4_mb_lg_lists - 1)
        order = e4_mb_lg_lists - 1;
    u64 goal = cluster_block(fs, ac->goal.group, ac->goal.start);
    e4_mb_prealloc* choice = nullptr;
    e4_mb_locality_group* lg = ac->lg;
    {
        spinlock_guard guard(&lg->list_lock);
        for (u32 k = order; k < e4_mb_lg_lists; ++k)
            for (list_node* l = lg->lists[k].next; l != &lg->lists[k]; l = l->next) {
                e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, owner_link);
                spinlock_guard pg(&pa->lock);
                if (pa->deleted || pa->free < ac->requested.len)
                    continue;
                if (choice) {
                    // The record nearest the goal wins, and on a tie the earlier one stays. With
                    // goal 1000 and a choice at 1300, a record at 900 takes over (100 against
                    // 300).
                    s32 dn = s32(u32(goal) - u32(pa->physical)), dc = s32(u32(goal) - u32(choice->physical));
                    if ((dn < 0 ? -dn : dn) >= (dc < 0 ? -dc : dc))
                        continue;
                    // The reference moves to the better record. Falling to 0 here frees nothing:
                    // the old choice stays listed as an idle record.
                    __atomic_fetch_sub(&choice->count, 1, __ATOMIC_RELAXED);
                }
                __atomic_fetch_add(&pa->count, 1, __ATOMIC_RELAXED);
                choice = pa;
            }
    }
    if (!choice)
        return 0;
    use_group_prealloc(ac, choice);
    ac->criterion = 20;
    return 1;
}

// On success the record is on both its lists and ac->pa holds its first reference. Only regular
// files get one, and the extent found must be longer than the request.
int e4_mb_inode_prealloc_new(e4_mb_context* ac) {
    e4_fs_info* fs = ac->fs;
    KERN_ASSERT(ac->requested.len < ac->best.len && ac->status == e4_ac_found);
    if (!ac->inode || !mode_is_regular(ac->inode->mode))
        return -einval;
    e4_mb_prealloc* pa = pa_new();
    if (!pa)
        return -enomem;
    if (ac->best.len < ac->goal.len) {
        // The window was not found whole: the part found must still cover the request.
        u32 winl = ac->requested.logical - ac->goal.logical;
        u32 wins = u32(ac->best.len - ac->requested.len) << fs->cluster_bits;
        u32 win = winl < wins ? winl : wins;
        u32 offs = ac->requested.logical % (u32(ac->best.len) << fs->cluster_bits);
        if (offs && offs < win)
            win = offs;
        ac->best.logical = ac->requested.logical - ((win + fs->cluster_ratio - 1) >> fs->cluster_bits);
    }
    // Keeps the whole extent: e4_mb_use_inode_prealloc soon overwrites best with just the
    // request's part.
    ac->final = ac->best;
    pa->logical = ac->best.logical;
    pa->physical = cluster_block(fs, ac->best.group, ac->best.start);
    pa->len = pa->free = ac->best.len;
    pa->kind = e4_pa_inode;
    u32 group = ac->best.group;
    tracepoint_fire(tracepoint_e4_ev_inode_prealloc_new, static_cast<const e4_mb_context*>(ac),
                    static_cast<const e4_mb_prealloc*>(pa));
    // Served from it at once: the request's own part.
    e4_mb_use_inode_prealloc(ac, pa);
    // Counts the surplus only, as the request's part has already been taken off pa->free.
    __atomic_fetch_add(&fs->mb->st_preallocated, u32(pa->free), __ATOMIC_RELAXED);
    e4_inode_mem* ei = e4_i(ac->inode);
    // Set before the record is linked anywhere, because pa_unlink_owner goes through this pointer
    // for records found on the group's list.
    pa->owner_lock = &ei->prealloc_lock;
    pa->inode = ac->inode;
    e4_mb_group_info* g = e4_mb_group(fs, group);
    e4_group_lock(fs, group);
    list_add(&pa->group_link, &g->prealloc_list);
    e4_group_unlock(fs, group);
    spinlock_guard guard(&ei->prealloc_lock);
    list_add(&pa->owner_link, &ei->prealloc_list);
    return 0;
}

// Links the record to the group only. It enters a locality-group list through
// e4_mb_prealloc_add_trim, which picks the list by the free count.
int e4_mb_group_prealloc_new(e4_mb_context* ac) {
    e4_fs_info* fs = ac->fs;
    KERN_ASSERT(ac->requested.len < ac->best.len && ac->status == e4_ac_found && ac->lg);
    e4_mb_prealloc* pa = pa_new();
    if (!pa)
        return -enomem;
    ac->final = ac->best;
    pa->physical = cluster_block(fs, ac->best.group, ac->best.start);
    pa->logical = u32(pa->physical);
    pa->len = pa->free = ac->best.len;
    pa->kind = e4_pa_group;
    pa->lg = ac->lg;
    tracepoint_fire(tracepoint_e4_ev_group_prealloc_new, static_cast<const e4_mb_context*>(ac),
                    static_cast<const e4_mb_prealloc*>(pa));
    use_group_prealloc(ac, pa);
    __atomic_fetch_add(&fs->mb->st_preallocated, u32(pa->free), __ATOMIC_RELAXED);
    pa->owner_lock = &ac->lg->list_lock;
    u32 group = ac->final.group;
    e4_group_lock(fs, group);
    list_add(&pa->group_link, &e4_mb_group(fs, group)->prealloc_list);
    e4_group_unlock(fs, group);
    return 0;
}

// The record must not be on an owner list yet. Each list is kept in rising order of free clusters:
// 12 goes between 8 and 20. The walk continues after the insertion, because count needs the live
// records of the whole list, pa included.
void e4_mb_prealloc_add_trim(e4_mb_context* ac, e4_mb_prealloc* pa) {
    e4_mb_locality_group* lg = pa->lg;
    u32 order = e4_mb_lg_list_of(pa->free);
    u32 count = 1;
    bool added = false;
    {
        spinlock_guard guard(&lg->list_lock);
        for (list_node* l = lg->lists[order].next; l != &lg->lists[order]; l = l->next) {
            e4_mb_prealloc* t = container_of(l, e4_mb_prealloc, owner_link);
            spinlock_guard pg(&t->lock);
            if (t->deleted)
                continue;
            if (!added && t->free > pa->free) {
                list_add_tail(&pa->owner_link, &t->owner_link);  // before t
                added = true;
            }
            ++count;
        }
        if (!added)
            list_add_tail(&pa->owner_link, &lg->lists[order]);
    }
    // Called after list_lock is dropped, since the discard takes that lock itself. A list of nine
    // loses up to four records, as the discard stops at five.
    if (count > 8)
        e4_mb_group_prealloc_discard(ac->fs, lg, order, count);
}

void e4_mb_prealloc_put(e4_mb_context* ac, e4_mb_prealloc* pa) {
    e4_fs_info* fs = ac->fs;
    if (__atomic_sub_fetch(&pa->count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    {
        spinlock_guard pg(&pa->lock);
        // A record with clusters left stays listed for later requests. One marked deleted belongs
        // to whoever marked it, and freeing it here would free it twice.
        if (pa->free != 0 || pa->deleted)
            return;
        pa->deleted = 1;
    }
    // A used-up locality-group record may start in the next group already.
    u64 at = pa->physical;
    // A record that used up group 1 of 32768-block groups, with first data block 0, has physical
    // at 65536, which is in group 2. Stepping back to 65535 finds the group whose lock guards its
    // link.
    if (pa->kind == e4_pa_group && at > fs->disk->first_data_block)
        --at;
    u32 group = 0;
    s32 off = 0;
    e4_mb_group_of_block(fs, at, &group, &off);
    e4_group_lock(fs, group);
    list_del_init(&pa->group_link);
    e4_group_unlock(fs, group);
    pa_unlink_owner(pa);
    object_free(pa);
}

// Called with the group lock held, after the record was marked deleted. What remains is one run
// from pa->physical, so it goes back without a look at the bitmap. The caller still has to free
// the record.
int e4_mb_group_prealloc_release(e4_mb_buddy_handle* b, e4_mb_prealloc* pa) {
    e4_fs_info* fs = b->fs;
    tracepoint_fire(tracepoint_e4_ev_group_prealloc_release, static_cast<const superblock_record*>(b->sb),
                    static_cast<const e4_mb_prealloc*>(pa));
    KERN_ASSERT(pa->deleted);
    u32 group = 0;
    s32 off = 0;
    e4_mb_group_of_block(fs, pa->physical, &group, &off);
    // Checked before the group assertion, because a record with nothing left may already point
    // into the next group.
    if (!pa->len)
        return 0;
    KERN_ASSERT(group == b->group);
    e4_mb_buddy_free(nullptr, b, u32(off), pa->len);
    __atomic_fetch_add(&fs->mb->st_discarded, u32(pa->len), __ATOMIC_RELAXED);
    tracepoint_fire(tracepoint_e4_ev_allocator_discard, static_cast<const superblock_record*>(b->sb),
                    static_cast<const inode_record*>(nullptr), group, off, pa->len);
    return 0;
}

// Unused parts are the clusters still clear in the on-disk bitmap. Take a record over 100 to 109
// with 100 to 103 set and 106 to 107 pending: 104 and 105 go back, the scan jumps to 108, 108 and
// 109 go back, and total is 4. Needs the group lock, which guards the pending tree.
int e4_mb_inode_prealloc_release(e4_mb_buddy_handle* b, block_buffer* bitmap, e4_mb_prealloc* pa) {
    e4_fs_info* fs = b->fs;
    KERN_ASSERT(pa->deleted);
    u32 group = 0;
    s32 off = 0;
    e4_mb_group_of_block(fs, pa->physical, &group, &off);
    if (!pa->len)
        return 0;
    KERN_ASSERT(group == b->group);
    const u8* map = static_cast<const u8*>(buffer_address(bitmap));
    u32 end = u32(off + pa->len), total = 0;
    for (u32 c = u32(off); c < end;) {
        c = e4_mb_next_zero(map, end, c);
        if (c >= end)
            break;
        // Clusters freed in a transaction not yet on disk stay out of use.
        s32 fe = freed_end(b->info, s32(c));
        if (fe != s32(c)) {
            c = u32(fe);
            continue;
        }
        u32 next = e4_mb_next_set(map, end, c);
        // A clear run can begin outside a pending extent and run into one, so it is cut at the
        // first pending cluster; the next round skips over that extent.
        s32 held = s32(next);
        for (u32 i = c; i < next; ++i)
            if (freed_end(b->info, s32(i)) != s32(i)) {
                held = s32(i);
                break;
            }
        next = u32(held);
        total += next - c;
        tracepoint_fire(tracepoint_e4_ev_allocator_discard, static_cast<const superblock_record*>(b->sb),
                        static_cast<const inode_record*>(pa->inode), group, s32(c), s32(next - c));
        tracepoint_fire(tracepoint_e4_ev_inode_prealloc_release, static_cast<const e4_mb_prealloc*>(pa),
                        cluster_block(fs, group, s32(c)), next - c);
        e4_mb_buddy_free(pa->inode, b, c, s32(next - c));
        c = next;
    }
    // A mismatch is reported but changes nothing: the bitmap decided what went back, and the
    // statistics use total.
    if (s32(total) != pa->free) {
        e4v_log(fs, KERN_CRIT, "preallocation %u/%llu/%d: %u free clusters in bitmap, %d recorded", pa->logical,
                static_cast<unsigned long long>(pa->physical), pa->len, total, pa->free);
        e4_group_locked_error(__func__, __LINE__, b->sb, b->group, 0, 0, "free %u, pa free %d", total, pa->free);
    }
    __atomic_fetch_add(&fs->mb->st_discarded, total, __ATOMIC_RELAXED);
    return 0;
}

// Works in two stages: idle records are claimed under list_lock, then released one by one without
// it, since the group lock must not be taken inside an owner lock. The lists are sorted by free
// clusters, so those with the least left go first.
void e4_mb_group_prealloc_discard(e4_fs_info* fs, e4_mb_locality_group* lg, u32 order, u32 count) {
    list_node collected;
    list_init(&collected);
    {
        spinlock_guard guard(&lg->list_lock);
        for (list_node* l = lg->lists[order].next; l != &lg->lists[order];) {
            e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, owner_link);
            // Stepped on before pa is unlinked, because list_del_init points the link back at
            // itself and the walk would not get past it.
            l = l->next;
            {
                spinlock_guard pg(&pa->lock);
                if (__atomic_load_n(&pa->count, __ATOMIC_ACQUIRE) || pa->deleted)
                    continue;
                KERN_ASSERT(pa->kind == e4_pa_group);
                pa->deleted = 1;
            }
            list_del_init(&pa->owner_link);
            list_add(&pa->tmp_link, &collected);
            if (--count <= 5)
                break;
        }
    }
    while (!list_empty(&collected)) {
        e4_mb_prealloc* pa = container_of(collected.next, e4_mb_prealloc, tmp_link);
        list_del_init(&pa->tmp_link);
        u32 group = 0;
        s32 off = 0;
        e4_mb_group_of_block(fs, pa->physical, &group, &off);
        e4_mb_buddy_handle b;
        if (e4_mb_buddy_load(fs->sb, group, &b)) {
            e4v_error(fs, "e4_mb_group_prealloc_discard", __LINE__, "discard: cannot load group %u", group);
            continue;
        }
        e4_group_lock(fs, group);
        // Until this point the record was still on the group's list, where
        // e4_mb_group_prealloc_drain passes over it because deleted is set.
        list_del_init(&pa->group_link);
        e4_mb_group_prealloc_release(&b, pa);
        e4_group_unlock(fs, group);
        e4_mb_buddy_unload(&b);
        object_free(pa);
    }
}

// Returns how many clusters came back to the buddy. needed has no effect: every idle record of the
// group is released. A failed load or bitmap read returns 0, like an empty list.
u32 e4_mb_group_prealloc_drain(superblock_record* sb, u32 group, u32 needed) {
    (void)needed;
    e4_fs_info* fs = e4_sb(sb);
    e4_mb_group_info* g = e4_mb_group(fs, group);
    if (__atomic_load_n(&g->state, __ATOMIC_ACQUIRE) & e4_mb_need_init)
        return 0;
    {
        e4_group_lock(fs, group);
        // A quick look that spares loading the buddy and reading the bitmap for nothing. The list
        // may change after the unlock, so the walk below tests it again.
        bool any = !list_empty(&g->prealloc_list);
        e4_group_unlock(fs, group);
        if (!any)
            return 0;
    }
    e4_mb_buddy_handle b;
    if (e4_mb_buddy_load(sb, group, &b))
        return 0;
    block_buffer* bb = e4_block_bitmap_read(fs, group);
    if (!bb) {
        e4_mb_buddy_unload(&b);
        return 0;
    }
    list_node collected;
    list_init(&collected);
    u32 freed = 0;
    e4_group_lock(fs, group);
    for (list_node* l = g->prealloc_list.next; l != &g->prealloc_list;) {
        e4_mb_prealloc* pa = container_of(l, e4_mb_prealloc, group_link);
        l = l->next;
        {
            spinlock_guard pg(&pa->lock);
            if (__atomic_load_n(&pa->count, __ATOMIC_ACQUIRE) || pa->deleted)
                continue;
            pa->deleted = 1;
        }
        list_del_init(&pa->group_link);
        // pa->lock has been let go by now. Taking the owner's lock while holding it would reverse
        // the order used by e4_mb_use_prealloc and could deadlock.
        pa_unlink_owner(pa);
        // Measured on the group's free count, since an inode record can give back fewer clusters
        // than it covers. The group lock keeps other changes out of the difference.
        s32 before = b.info->free;
        if (pa->kind == e4_pa_group)
            e4_mb_group_prealloc_release(&b, pa);
        else
            e4_mb_inode_prealloc_release(&b, bb, pa);
        freed += u32(b.info->free - before);
        list_add(&pa->tmp_link, &collected);
    }
    e4_group_unlock(fs, group);
    buffer_release(bb);
    e4_mb_buddy_unload(&b);
    while (!list_empty(&collected)) {
        e4_mb_prealloc* pa = container_of(collected.next, e4_mb_prealloc, tmp_link);
        list_del_init(&pa->tmp_link);
        object_free(pa);
    }
    return freed;
}

// Returns only after the inode's list was seen empty, so it waits for records in use. The caller
// must not hold a reference on one of them, or the wait would not end.
void e4_discard_inode_prealloc(inode_record* inode) {
    if (!inode || !mode_is_regular(inode->mode))
        return;
    e4_fs_info* fs = e4_sb(inode->sb);
    if (!fs || !fs->mb)
        return;
    tracepoint_fire(tracepoint_e4_ev_inode_prealloc_discard, static_cast<const inode_record*>(inode));
    e4_inode_mem* ei = e4_i(inode);
    list_node collected;
    list_init(&collected);
    for (;;) {
        bool busy = false;
        {
            spinlock_guard guard(&ei->prealloc_lock);
            while (!list_empty(&ei->prealloc_list)) {
                e4_mb_prealloc* pa = container_of(ei->prealloc_list.next, e4_mb_prealloc, owner_link);
                KERN_ASSERT(pa->owner_lock == &ei->prealloc_lock);
                spinlock_guard pg(&pa->lock);
                if (__atomic_load_n(&pa->count, __ATOMIC_ACQUIRE) || pa->deleted) {
                    busy = true;  // in use, or being removed by someone else
                    break;
                }
                pa->deleted = 1;
                list_del_init(&pa->owner_link);
                list_add(&pa->tmp_link, &collected);
            }
        }
        if (!busy)
            break;
        // Both locks are dropped before sleeping, so the holder of the busy record can finish and
        // unlink it. Records collected so far are kept for the second stage.
        sleep_timeout_uninterruptible(100);
    }
    while (!list_empty(&collected)) {
        e4_mb_prealloc* pa = container_of(collected.next, e4_mb_prealloc, tmp_link);
        list_del_init(&pa->tmp_link);
        KERN_ASSERT(pa->kind == e4_pa_inode);
        u32 group = 0;
        s32 off = 0;
        e4_mb_group_of_block(fs, pa->physical, &group, &off);
        e4_mb_buddy_handle b;
        if (e4_mb_buddy_load(inode->sb, group, &b)) {
            e4v_error(fs, "e4_discard_inode_prealloc", __LINE__, "discard: cannot load group %u", group);
            continue;
        }
        // Loading the buddy and reading the bitmap may wait for the disk, so both come before the
        // group lock.
        block_buffer* bb = e4_block_bitmap_read(fs, group);
        if (!bb) {
            e4v_error(fs, "e4_discard_inode_prealloc", __LINE__, "discard: cannot read bitmap of group %u", group);
            e4_mb_buddy_unload(&b);
            continue;
        }
        e4_group_lock(fs, group);
        // Unlinked under the group lock before being freed, as the drain could still be walking
        // over the record on this list.
        list_del_init(&pa->group_link);
        e4_mb_inode_prealloc_release(&b, bb, pa);
        e4_group_unlock(fs, group);
        e4_mb_buddy_unload(&b);
        buffer_release(bb);
        object_free(pa);
    }
}

}  // namespace kern
