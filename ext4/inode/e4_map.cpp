// One road to every data block of an inode: the lookup under the data semaphore for reading,
// allocation (when asked and the run is a hole) under it for writing, through the extent
// tree or the indirect map; every mapped run is checked against the data space before anyone
// reads or writes through it. Around it the get-block callbacks of the page cache, the
// buffer-level helpers and the journal credits.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/mount/e4_error.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_io.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_buffer.h"

namespace kern {

namespace {

constexpr u32 direct_io_max_blocks = 4096;

int lookup(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags) {
    if (e4_has_extents(e4_i(inode)))
        return e4_ext_blocks_map(h, inode, map, flags);
    return e4_ind_blocks_map(h, inode, map, flags);
}

// Marks the delayed buffers of the dirty pages over [first, first + count) as allocated, so
// that the cluster helpers no longer count them as waiting; stops at the first page that is
// absent, clean or of another file.
void delayed_pages_mark_mapped(inode_record* inode, u32 first, u32 count) {
    u32 shift = page_shift - inode->block_bits;
    u32 index = first >> shift, last = u32((u64(first) + count - 1) >> shift);
    page_record* batch[14];
    while (index <= last) {
        u32 want = last - index < 13 ? last - index + 1 : 14;
        u32 got = page_cache_find_batch(&inode->data, index, want, batch);
        bool stop = got == 0;
        for (u32 i = 0; i < got; ++i) {
            page_record* p = batch[i];
            if (!stop && (p->index != index || page_mapping(p) != &inode->data || !page_flag_test(p, pg_dirty)))
                stop = true;
            if (!stop && page_has_buffers(p)) {
                block_buffer* head = page_first_buffer(p);
                block_buffer* b = head;
                do {
                    if (bb_test(b, bb_delayed))
                        bb_set(b, e4_bb_da_mapped);
                    b = b->next_in_page;
                } while (b != head);
            }
            ++index;
            page_ref_drop(p);
        }
        if (stop)
            return;
    }
}

}  // namespace

int e4_block_range_check(inode_record* inode, e4_map_request* map) {
    if (e4_data_range_valid(e4_sb(inode->sb), map->physical, map->length))
        return 0;
    E4_INODE_ERROR(inode, map->physical, "lblock %u mapped to illegal pblock (length %u)", map->logical,
                   map->length);
    return -eio;
}

int e4_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags) {
    e4_inode_mem* ei = e4_i(inode);
    map->flags = 0;
    if (map->length == 0)
        return 0;
    u32 wanted = map->length;
    rw_sem_read(&ei->data_sem);
    int n = lookup(h, inode, map, flags & e4_get_prealloc);
    rw_sem_release_read(&ei->data_sem);
    if (n > 0 && (map->flags & e4_map_mapped) && e4_block_range_check(inode, map))
        return -eio;
    if (!(flags & e4_get_create) || n < 0)
        return n;
    if (n > 0 && (map->flags & e4_map_mapped))
        return n;
    // A buffer is never both unwritten and mapped.
    map->flags &= ~e4_map_unwritten;
    map->length = wanted;
    rw_sem_write(&ei->data_sem);
    if (flags & e4_get_delalloc_reserved)
        e4_state_set(ei, e4_state_delalloc_reserved);
    n = lookup(h, inode, map, flags);
    if (n > 0 && !e4_has_extents(ei) && (map->flags & e4_map_new))
        e4_state_clear(ei, e4_state_migrating);
    bool settle = (flags & e4_get_delalloc_reserved) && n > 0 && (map->flags & e4_map_new);
    if (flags & e4_get_delalloc_reserved) {
        e4_state_clear(ei, e4_state_delalloc_reserved);
        // The mark only tells the cluster helpers which delayed blocks of a shared cluster
        // are placed: with one block a cluster they never look, and the walk is skipped.
        if (n > 0 && e4_sb(inode->sb)->cluster_ratio > 1)
            delayed_pages_mark_mapped(inode, map->logical, u32(n));
    }
    rw_sem_release_write(&ei->data_sem);
    // The delayed blocks of the run now have homes: their reservation is used up.
    if (settle)
        e4_delalloc_reserve_update(inode, e4_reserved_cluster_count(inode, map->logical, u32(n)), 1);
    if (n > 0 && (map->flags & e4_map_mapped) && e4_block_range_check(inode, map))
        return -eio;
    return n;
}

block_buffer* e4_block_get(journal2_handle* h, inode_record* inode, u32 block, int create, int* err) {
    e4_fs_info* fs = e4_sb(inode->sb);
    KERN_ASSERT(!create || h);
    e4_map_request map{0, block, 1, 0};
    int n = e4_blocks_map(h, inode, &map, create ? e4_get_create : 0);
    if (n < 0) {
        *err = n;
        return nullptr;
    }
    if (n == 0 || !(map.flags & e4_map_mapped))
        return nullptr;
    *err = 0;
    block_buffer* b = buffer_get(fs->device, map.physical, fs->block_size);
    if (!b) {
        *err = -eio;
        return nullptr;
    }
    if (map.flags & e4_map_new) {
        buffer_lock(b);
        int e = E4_JNL_CREATE_ACCESS(h, b);
        if (!e && !bb_test(b, bb_up_to_date)) {
            memset(buffer_address(b), 0, fs->block_size);
            bb_set(b, bb_up_to_date);
        }
        buffer_unlock(b);
        if (!e)
            e = E4_JNL_DIRTY_METADATA(h, inode, b);
        if (e) {
            buffer_release(b);
            *err = e;
            return nullptr;
        }
    }
    return b;
}

block_buffer* e4_block_read(journal2_handle* h, inode_record* inode, u32 block, int create, int* err) {
    block_buffer* b = e4_block_get(h, inode, block, create, err);
    if (!b || bb_test(b, bb_up_to_date))
        return b;
    buffer_lock(b);
    if (!buffer_read_submit_wait(b))
        return b;
    buffer_release(b);
    *err = -eio;
    return nullptr;
}

int e4_block_map_cb_core(inode_record* inode, u64 block, block_buffer* result, u32 flags) {
    e4_fs_info* fs = e4_sb(inode->sb);
    if (block > 0xFFFFFFFFull)
        return -efbig;
    u32 length = result->size >> inode->block_bits;
    if (length == 0)
        length = 1;
    journal2_handle* started = nullptr;
    journal2_handle* h = e4_current_handle();
    if ((flags & e4_get_create) && !h) {
        // Direct writes map outside any handle: each call has its own.
        if (length > direct_io_max_blocks)
            length = direct_io_max_blocks;
        started = e4_handle_start_inode(inode, e4_chunk_credits(inode, length));
        if (is_err(started))
            return int(ptr_err(started));
        h = started;
    }
    e4_map_request map{0, u32(block), length, 0};
    int n = e4_blocks_map(h, inode, &map, flags);
    int result_code = n < 0 ? n : 0;
    if (n > 0 && (map.flags & (e4_map_mapped | e4_map_unwritten))) {
        result->device = fs->device;
        result->block_number = map.physical;
        u32 keep = result->state & ~(1u << bb_mapped | 1u << bb_fresh | 1u << bb_boundary | 1u << bb_unwritten |
                                     1u << e4_bb_uninit);
        u32 add = 0;
        if (map.flags & e4_map_mapped)
            add |= 1u << bb_mapped;
        if (map.flags & e4_map_new)
            add |= 1u << bb_fresh;
        if (map.flags & e4_map_boundary)
            add |= 1u << bb_boundary;
        if (map.flags & e4_map_unwritten)
            add |= 1u << bb_unwritten;
        if (map.flags & e4_map_uninit)
            add |= 1u << e4_bb_uninit;  // its write must convert the range
        __atomic_store_n(&result->state, keep | add, __ATOMIC_RELEASE);
        result->size = u32(n) << inode->block_bits;
    }
    if (started) {
        int e = E4_HANDLE_STOP(started);
        if (!result_code)
            result_code = e;
    }
    return result_code;
}

int e4_block_map_cb(inode_record* inode, u64 block, block_buffer* result, int create) {
    return e4_block_map_cb_core(inode, block, result, create ? e4_get_create : 0);
}

int e4_block_map_cb_unwritten(inode_record* inode, u64 block, block_buffer* result, int) {
    return e4_block_map_cb_core(inode, block, result, e4_get_create | e4_get_unwritten_ext | e4_get_io_prepare);
}

int e4_block_map_cb_noalloc(inode_record* inode, u64 block, block_buffer* result, int) {
    KERN_ASSERT(result->size == inode->sb->block_size);
    return e4_block_map_cb_core(inode, block, result, 0);
}

s32 e4_meta_credits(inode_record* inode, u32 blocks, int chunk) {
    e4_fs_info* fs = e4_sb(inode->sb);
    s32 index = e4_has_extents(e4_i(inode)) ? e4_ext_index_credits(inode, blocks, chunk)
                                            : e4_ind_credits(inode, blocks, chunk);
    s32 groups = chunk ? index + 1 : index + s32(blocks);
    s32 descs = groups;
    if (u32(groups) > fs->groups)
        groups = s32(fs->groups);
    if (u32(descs) > fs->desc_blocks)
        descs = s32(fs->desc_blocks);
    return index + groups + descs + 6;
}

s32 e4_chunk_credits(inode_record* inode, u32 blocks) { return e4_meta_credits(inode, blocks, 1); }

s32 e4_page_credits(inode_record* inode) {
    u32 per_page = e4_env_has_journal(inode) ? page_size >> inode->sb->block_bits : 0;
    s32 credits = e4_meta_credits(inode, per_page, 0);
    if (e4_env_has_journal(inode) && (e4_i(inode)->flags & ext_iflag_journal_data ||
                                      e4_data_mode(e4_sb(inode->sb)) == e4_opt_data_journal))
        credits += s32(per_page);
    return credits;
}

}  // namespace kern
