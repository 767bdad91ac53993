// The least block allocator: first fit from the goal through the groups' block bitmaps,
// every bitmap and descriptor change inside the caller's handle. Freed blocks are cleared in
// the bitmap by the freeing handle (so the committed volume is consistent), but stay out of
// the allocator's reach until that transaction's commit callback: a block reused earlier
// could be overwritten while a crash still leaves it with its old owner.
#include "base/assertion.h"
#include "base/lib/bitmap.h"
#include "base/lib/list.h"
#include "base/lib/string.h"
#include "ext4/e4_alloc.h"
#include "ext4/e4_vol_report.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// A freed run waiting for its transaction's commit.
struct freed_run {
    e4_journal_callback_entry cb;
    list_node pending_link;
    u32 group;
    u32 first;  // cluster offset in the group
    u32 count;
};

// The first pending cluster at or after `from` inside [from, from + n) of the group, or
// from + n when none is pending.
u32 pending_overlap(e4_fs_info* fs, u32 group, u32 from, u32 n) {
    u32 hit = from + n;
    spinlock_guard guard(&fs->md_lock);
    for (list_node* l = fs->freed_pending.next; l != &fs->freed_pending; l = l->next) {
        freed_run* r = container_of(l, freed_run, pending_link);
        if (r->group != group || r->first >= from + n || r->first + r->count <= from)
            continue;
        u32 at = r->first > from ? r->first : from;
        if (at < hit)
            hit = at;
    }
    return hit;
}

// The end of the pending run holding cluster c (c itself when none holds it).
u32 pending_end(e4_fs_info* fs, u32 group, u32 c) {
    spinlock_guard guard(&fs->md_lock);
    for (list_node* l = fs->freed_pending.next; l != &fs->freed_pending; l = l->next) {
        freed_run* r = container_of(l, freed_run, pending_link);
        if (r->group == group && r->first <= c && c < r->first + r->count)
            return r->first + r->count;
    }
    return c;
}

void freed_run_committed(superblock_record* sb, e4_journal_callback_entry* entry, int) {
    e4_fs_info* fs = e4_sb(sb);
    freed_run* r = container_of(entry, freed_run, cb);
    {
        spinlock_guard guard(&fs->md_lock);
        list_del(&r->pending_link);
    }
    object_free(r);
}

void flex_add(e4_fs_info* fs, u32 group, s64 clusters) {
    if (!fs->flex_groups)
        return;
    e4_flex_group_counts* f = &fs->flex_groups[e4_flex_group(fs, group)];
    __atomic_fetch_add(&f->free_clusters, u64(clusters), __ATOMIC_RELAXED);
}

// Claims up to `want` clusters in the group from cluster `start`: the first claimed, or -1.
// *got receives the run's length.
s64 group_claim(journal2_handle* h, e4_fs_info* fs, u32 group, u32 start, u32 want, u32* got, int* err) {
    e4_disk_group_desc* d = nullptr;
    block_buffer* db = nullptr;
    d = e4_group_desc_get(fs, group, &db);
    if (!d) {
        *err = -eio;
        return -1;
    }
    if (e4_gd_free_clusters(fs, d) == 0)
        return -1;
    block_buffer* bb = e4_block_bitmap_read(fs, group);
    if (!bb) {
        *err = -eio;
        return -1;
    }
    u32 ngroup = e4_group_cluster_count(fs, group);
    const u32* map = static_cast<const u32*>(buffer_address(bb));
    s64 result = -1;
    if (int e = E4_JNL_WRITE_ACCESS(h, bb)) {
        *err = e;
        buffer_release(bb);
        return -1;
    }
    if (int e = E4_JNL_WRITE_ACCESS(h, db)) {
        *err = e;
        buffer_release(bb);
        return -1;
    }
    u64 group_start = e4_group_first_block(fs, group);
    for (u32 c = start < ngroup ? start : 0; c < ngroup;) {
        c = bitmap_next_zero(map, ngroup, c);
        if (c >= ngroup)
            break;
        u32 end = pending_overlap(fs, group, c, 1);
        if (end == c) {  // freed in a transaction not yet on disk
            c = pending_end(fs, group, c);
            continue;
        }
        u32 limit = c + want < ngroup ? c + want : ngroup;
        u32 n = bitmap_next_set(map, limit, c) - c;
        u32 p = pending_overlap(fs, group, c, n);
        n = p - c;
        u64 first_block = group_start + (u64(c) << fs->cluster_bits);
        if (!e4_data_range_valid(fs, first_block, n << fs->cluster_bits)) {
            // A free bit over metadata: the bitmap is damaged; never hand that block out.
            e4v_error(fs, "e4_alloc_blocks", __LINE__, "Allocating blocks %llu-%llu which overlap fs metadata",
                      static_cast<unsigned long long>(first_block),
                      static_cast<unsigned long long>(first_block + (u64(n) << fs->cluster_bits) - 1));
            c += 1;
            continue;
        }
        e4_group_lock(fs, group);
        // Another task may have taken bits since the search: take only the still-free start.
        u32 taken = 0;
        u8* bytes = static_cast<u8*>(buffer_address(bb));
        while (taken < n && !(bytes[(c + taken) >> 3] & (1u << ((c + taken) & 7)))) {
            bytes[(c + taken) >> 3] |= u8(1u << ((c + taken) & 7));
            ++taken;
        }
        if (!taken) {
            e4_group_unlock(fs, group);
            continue;
        }
        if (d->flags & ext_bg_block_uninit) {
            d->flags &= u16(~ext_bg_block_uninit);
            e4_gd_free_clusters_set(fs, d, e4_group_free_clusters_initial(fs, group, d));
        }
        u32 free = e4_gd_free_clusters(fs, d);
        e4_gd_free_clusters_set(fs, d, free >= taken ? free - taken : 0);
        e4_group_desc_csum_set(fs, group, d);
        e4_group_unlock(fs, group);
        batched_counter_add(&fs->free_clusters, -s64(taken));
        flex_add(fs, group, -s64(taken));
        *got = taken;
        result = c;
        break;
    }
    if (result >= 0) {
        int e = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
        int e2 = E4_JNL_DIRTY_METADATA(h, nullptr, db);
        if (e || e2)
            *err = e ? e : e2;
    }
    buffer_release(bb);
    return result;
}

}  // namespace

u64 e4_alloc_blocks(journal2_handle* h, e4_alloc_request* req, int* err) {
    e4_fs_info* fs = e4_sb(req->inode ? req->inode->sb : nullptr);
    *err = 0;
    u32 want_blocks = req->length ? req->length : 1;
    req->length = 0;
    if (!fs) {
        *err = -einval;
        return 0;
    }
    if (e4_read_only(fs)) {
        *err = -erofs;
        return 0;
    }
    u32 want = (want_blocks + fs->cluster_ratio - 1) >> fs->cluster_bits;
    if (!e4_clusters_available(fs, want, req->flags)) {
        *err = -enospc;
        return 0;
    }
    u64 goal = req->goal;
    if (goal < fs->disk->first_data_block || goal >= e4_blocks_count(fs))
        goal = fs->disk->first_data_block;
    u32 group = 0, offset = 0;
    e4_block_to_group_offset(fs, goal, &group, &offset);
    for (u32 i = 0; i < fs->groups; ++i) {
        u32 g = (group + i) % fs->groups;
        u32 got = 0;
        s64 c = group_claim(h, fs, g, i == 0 ? offset : 0, want, &got, err);
        if (*err)
            return 0;
        if (c < 0)
            continue;
        req->length = got << fs->cluster_bits;
        if (req->length > want_blocks)
            req->length = want_blocks;
        return e4_group_first_block(fs, g) + (u64(c) << fs->cluster_bits);
    }
    *err = -enospc;
    return 0;
}

int e4_blocks_free(journal2_handle* h, inode_record* inode, u64 block, u32 count, u32 flags) {
    (void)flags;
    e4_fs_info* fs = e4_sb(inode->sb);
    if (!count)
        return 0;
    if (!e4_data_range_valid(fs, block, count)) {
        e4v_error(fs, "e4_blocks_free", __LINE__, "Freeing blocks not in datazone - block = %llu, count = %u",
                  static_cast<unsigned long long>(block), count);
        return -eio;
    }
    while (count) {
        u32 group = 0, c = 0;
        e4_block_to_group_offset(fs, block, &group, &c);
        u32 in_group = u32((e4_group_first_block(fs, group) + fs->blocks_per_group) - block);
        u32 n = count < in_group ? count : in_group;
        u32 clusters = (n + fs->cluster_ratio - 1) >> fs->cluster_bits;
        block_buffer* db = nullptr;
        e4_disk_group_desc* d = e4_group_desc_get(fs, group, &db);
        block_buffer* bb = d ? e4_block_bitmap_read(fs, group) : nullptr;
        if (!bb)
            return -eio;
        freed_run* run = nullptr;
        if (journal2_is_handle(h)) {
            run = static_cast<freed_run*>(sized_alloc(sizeof(freed_run), alloc_kernel | alloc_zero));
            if (!run) {
                buffer_release(bb);
                return -enomem;
            }
        }
        int err = E4_JNL_WRITE_ACCESS(h, bb);
        if (!err)
            err = E4_JNL_WRITE_ACCESS(h, db);
        if (err) {
            object_free(run);
            buffer_release(bb);
            return err;
        }
        // Kept from the allocator before the bits clear: it must not see them free yet.
        if (run) {
            run->group = group;
            run->first = c;
            run->count = clusters;
            spinlock_guard guard(&fs->md_lock);
            list_add(&run->pending_link, &fs->freed_pending);
        }
        u8* bytes = static_cast<u8*>(buffer_address(bb));
        u32 cleared = 0;
        e4_group_lock(fs, group);
        for (u32 i = 0; i < clusters; ++i) {
            u32 bit = c + i;
            if (bytes[bit >> 3] & (1u << (bit & 7))) {
                bytes[bit >> 3] &= u8(~(1u << (bit & 7)));
                ++cleared;
            }
        }
        e4_gd_free_clusters_set(fs, d, e4_gd_free_clusters(fs, d) + cleared);
        e4_group_desc_csum_set(fs, group, d);
        e4_group_unlock(fs, group);
        if (cleared != clusters)
            e4v_error(fs, "e4_blocks_free", __LINE__, "bit already cleared for block %llu",
                      static_cast<unsigned long long>(block));
        batched_counter_add(&fs->free_clusters, cleared);
        flex_add(fs, group, cleared);
        if (run)
            journal2_callback_add(h, &run->cb, freed_run_committed);
        err = E4_JNL_DIRTY_METADATA(h, nullptr, bb);
        int err2 = E4_JNL_DIRTY_METADATA(h, nullptr, db);
        buffer_release(bb);
        if (err || err2)
            return err ? err : err2;
        block += n;
        count -= n;
    }
    return 0;
}

u64 e4_metadata_blocks_new(journal2_handle* h, inode_record* inode, u64 goal, u32 flags, u32* count, int* err) {
    e4_alloc_request req{};
    req.inode = inode;
    req.goal = goal;
    req.length = count ? *count : 1;
    req.flags = flags | e4_alloc_metadata;
    u64 first = e4_alloc_blocks(h, &req, err);
    if (count)
        *count = req.length;
    return first;
}

int e4_allocator_setup(superblock_record* sb, bool) {
    e4_fs_info* fs = e4_sb(sb);
    list_init(&fs->freed_pending);
    return 0;
}

void e4_allocator_release(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    // Every transaction committed before this (the journal is gone): nothing is pending.
    spinlock_guard guard(&fs->md_lock);
    while (!list_empty(&fs->freed_pending)) {
        freed_run* r = container_of(fs->freed_pending.next, freed_run, pending_link);
        list_del(&r->pending_link);
        object_free(r);
    }
}

}  // namespace kern
