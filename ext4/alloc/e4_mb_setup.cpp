// The allocator's per-mount state: the order tables, tunables, per-CPU locality groups and the
// two-level table of group records (its first level has room for the groups a resize can add
// through the reserved descriptor blocks), built at mount and torn down at unmount; and the
// text line of one group's buddy statistics.
#include "base/assertion.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/percpu.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_vol_report.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// The smallest power of two not below v: 9 gives 16, 0 gives 1.
u32 pow2_up(u32 v) {
    u32 p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

void group_free(e4_fs_info* fs, e4_mb_group_info* g) {
    // Preallocations still listed (their owners are gone) and freed extents whose commit
    // callbacks went with the journal.
    while (!list_empty(&g->prealloc_list)) {
        e4_mb_prealloc* pa = container_of(g->prealloc_list.next, e4_mb_prealloc, group_link);
        list_del_init(&pa->group_link);
        // A group preallocation sits on a second list through owner_link and must leave it before
        // its memory goes.
        if (pa->kind == e4_pa_group)
            list_del_init(&pa->owner_link);
        object_free(pa);
    }
    while (rbtree_node* n = rbtree_first(&g->freed_root)) {
        e4_mb_freed_extent* fe = container_of(n, e4_mb_freed_extent, node);
        rbtree_erase(n, &g->freed_root);
        // An extent still queued on a journal is unlinked under that journal's list_lock, so the
        // list keeps no pointer to freed memory.
        if (!list_empty(&fe->cb.link) && fe->journal) {
            spinlock_guard guard(&fe->journal->list_lock);
            list_del_init(&fe->cb.link);
        }
        object_free(fe);
    }
    (void)fs;
    object_free(g->bitmap);
    object_free(g);
}

// Takes a half-built state too, as e4_allocator_setup uses it on failure: the table may be
// missing, and its rows and entries may have gaps.
void state_free(e4_fs_info* fs, e4_mb_state* mb) {
    if (mb->table) {
        for (u32 i = 0; i < mb->table_size; ++i) {
            if (!mb->table[i])
                continue;
            for (u32 j = 0; j < fs->descs_per_block; ++j)
                if (mb->table[i][j])
                    group_free(fs, mb->table[i][j]);
            object_free(mb->table[i]);
        }
        object_free(mb->table);
    }
    object_free(mb->lgs);
    object_free(mb);
}

}  // namespace

// Creates the record of one group; fs->mb must be set already. With 128 descriptors per block,
// group 300 goes to row 300 >> 7 = 2, slot 300 & 127 = 44, so descs_per_block has to be a power of
// two.
int e4_mb_group_info_add(superblock_record* sb, u32 group, e4_disk_group_desc* d) {
    e4_fs_info* fs = e4_sb(sb);
    e4_mb_state* mb = fs->mb;
    u32 idx = group >> fs->descs_per_block_bits;
    KERN_ASSERT(idx < mb->table_size);
    bool made = false;
    if (!mb->table[idx]) {
        mb->table[idx] = static_cast<e4_mb_group_info**>(
            sized_alloc(sizeof(void*) * fs->descs_per_block, alloc_kernel | alloc_zero));
        if (!mb->table[idx]) {
            e4v_log(fs, KERN_ERR, "can't allocate buddy meta group");
            return -enomem;
        }
        made = true;
    }
    auto* g = static_cast<e4_mb_group_info*>(sized_alloc(sizeof(e4_mb_group_info), alloc_kernel | alloc_zero));
    if (!g) {
        e4v_log(fs, KERN_ERR, "can't allocate buddy mem");
        // Only a row made by this call is undone; an older one may hold other groups' records.
        if (made) {
            object_free(mb->table[idx]);
            mb->table[idx] = nullptr;
        }
        return -enomem;
    }
    // The buddy data is left for later: e4_mb_group_good_prep has it built when it meets this
    // flag.
    g->state = e4_mb_need_init;
    g->free = s32((d->flags & ext_bg_block_uninit) ? e4_group_free_clusters_initial(fs, group, d)
                                                   : e4_gd_free_clusters(fs, d));
    list_init(&g->prealloc_list);
    // No chunk is known to be free yet, and -1 fails pass 0's comparison with any order.
    g->largest_order = -1;
    mb->table[idx][group & (fs->descs_per_block - 1)] = g;
    return 0;
}

int e4_allocator_setup(superblock_record* sb, bool) {
    e4_fs_info* fs = e4_sb(sb);
    if (fs->block_bits + 2 > e4_mb_max_orders)
        return -einval;
    auto* mb = static_cast<e4_mb_state*>(sized_alloc(sizeof(e4_mb_state), alloc_kernel | alloc_zero));
    if (!mb)
        return -enomem;
    e4_mb_orders_setup(mb, fs->block_bits);
    spinlock_init(&mb->stat_lock, "e4_mb_stat_lock");
    mutex_init_named(&mb->init_mutex, "e4_mb_init_mutex", nullptr);
    mb->stream_request = 16;
    mb->max_to_scan = 200;
    mb->min_to_scan = 10;
    mb->stats = 0;
    mb->order2_reqs = 2;
    // 512 for one-block clusters, halved with each cluster bit but never below 32: 2 bits give
    // 128, 6 bits give 32 rather than 8.
    u32 gp = 512u >> fs->cluster_bits;
    mb->group_prealloc = gp > 32 ? gp : 32;
    // Rounded up to whole stripes: 512 with a stripe of 48 becomes 11 * 48 = 528.
    if (fs->stripe > 1)
        mb->group_prealloc = (mb->group_prealloc + fs->stripe - 1) / fs->stripe * fs->stripe;
    mb->lg_count = u32(max_cpus);
    mb->lgs = static_cast<e4_mb_locality_group*>(
        sized_alloc(sizeof(e4_mb_locality_group) * mb->lg_count, alloc_kernel | alloc_zero));
    u32 desc_blocks = (fs->groups + fs->descs_per_block - 1) / fs->descs_per_block;
    // 300 groups at 128 a block take 3 rows; with 6 reserved descriptor blocks that makes 9,
    // rounded up to 16.
    mb->table_size = pow2_up(desc_blocks + fs->disk->reserved_desc_blocks);
    mb->table = static_cast<e4_mb_group_info***>(sized_alloc(sizeof(void*) * mb->table_size, alloc_kernel | alloc_zero));
    if (!mb->lgs || !mb->table) {
        state_free(fs, mb);
        return -enomem;
    }
    for (u32 i = 0; i < mb->lg_count; ++i) {
        e4_mb_locality_group* lg = &mb->lgs[i];
        mutex_init_named(&lg->mutex, "e4_lg_mutex", nullptr);
        spinlock_init(&lg->list_lock, "e4_lg_list_lock");
        for (list_node& l : lg->lists)
            list_init(&l);
    }
    // Set before the loop because e4_mb_group_info_add reads fs->mb.
    fs->mb = mb;
    for (u32 g = 0; g < fs->groups; ++g) {
        e4_disk_group_desc* d = e4_group_desc_get(fs, g, nullptr);
        int err = d ? e4_mb_group_info_add(sb, g, d) : -eio;
        if (err) {
            if (!d)
                e4v_log(fs, KERN_ERR, "can't read descriptor %u", g);
            // Cleared before the state is freed, so a later e4_allocator_release finds null and
            // returns.
            fs->mb = nullptr;
            state_free(fs, mb);
            return err;
        }
    }
    return 0;
}

void e4_allocator_release(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    e4_mb_state* mb = fs->mb;
    if (!mb)
        return;
    if (mb->stats) {
        e4v_log(fs, KERN_INFO, "allocator: %u blocks %u reqs (%u success)", mb->st_allocated, mb->st_reqs,
                mb->st_success);
        e4v_log(fs, KERN_INFO, "allocator: %u extents scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
                mb->st_ex_scanned, mb->st_goals, mb->st_2orders, mb->st_breaks, mb->st_lost_chunks);
        e4v_log(fs, KERN_INFO, "allocator: %u generated and it took %llu", mb->buddies_generated,
                static_cast<unsigned long long>(mb->generation_time));
        e4v_log(fs, KERN_INFO, "allocator: %u preallocated, %u discarded", mb->st_preallocated, mb->st_discarded);
    }
    fs->mb = nullptr;
    state_free(fs, mb);
}

// Writes one line, with the column headings before it for group 0, and returns the length written.
// The size must not be 0, because the clamp works with size - 1.
u32 e4_mb_group_line(superblock_record* sb, u32 group, char* out, u32 size) {
    e4_fs_info* fs = e4_sb(sb);
    u32 n = 0;
    auto put = [&](int k) {
        // snprintf returns the length it wanted, which may pass the end: with size 100, n = 90 and
        // k = 20, n stops at 99, which leaves later calls one byte for the terminator.
        if (k > 0)
            n = n + u32(k) < size ? n + u32(k) : size - 1;
    };
    if (group == 0)
        put(snprintf(out, size, "#%-5s: %-5s %-5s %-5s [ %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s %-5s ]\n",
                     "group", "free", "frags", "first", "2^0", "2^1", "2^2", "2^3", "2^4", "2^5", "2^6", "2^7", "2^8",
                     "2^9", "2^10", "2^11", "2^12", "2^13"));
    e4_mb_buddy_handle b;
    if (group >= fs->groups || e4_mb_buddy_load(sb, group, &b)) {
        put(snprintf(out + n, size - n, "#%-5u: I/O error\n", group));
        return n;
    }
    e4_mb_group_info copy;
    e4_group_lock(fs, group);
    // A copy under the lock gives numbers that belong together, and the formatting then runs
    // without the lock.
    copy = *b.info;
    e4_group_unlock(fs, group);
    e4_mb_buddy_unload(&b);
    put(snprintf(out + n, size - n, "#%-5u: %-5d %-5d %-5d [", group, copy.free, copy.fragments, copy.first_free));
    // The headings have 14 columns whatever the block size, so orders the volume lacks print 0.
    for (u32 k = 0; k < 14; ++k)
        put(snprintf(out + n, size - n, " %-5d", k < fs->mb->orders ? copy.counters[k] : 0));
    put(snprintf(out + n, size - n, " ]\n"));
    return n;
}

}  // namespace kern
