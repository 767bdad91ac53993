// Moving a file's data into a donor file's blocks: the checks of the request (all before any
// change), the walk over the target's extents in the range, and the exchange page by page,
// each in its own journal handle, with the page's data written again to the blocks it now
// maps.
#include "ext4/admin/e4_defrag.h"

#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "ext4/mount/e4_error.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr u16 mode_set_uid = 04000;
constexpr u16 mode_set_gid = 02000;

bool journals_data(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    if (e4_data_mode(fs) == e4_opt_data_journal)
        return true;
    return (e4_i(inode)->flags & ext_iflag_journal_data) && !(fs->mount_options & e4_opt_delalloc);
}

void mutex_pair(inode_record* a, inode_record* b, bool take) {
    if (a > b) {
        inode_record* t = a;
        a = b;
        b = t;
    }
    if (take) {
        mutex_acquire(&a->mutex);
        mutex_acquire(&b->mutex);
    } else {
        mutex_release(&b->mutex);
        mutex_release(&a->mutex);
    }
}

// The request against both inodes (locked): 0, or the error, with *length cut to what the
// smaller file holds.
int arguments_check(inode_record* t, inode_record* d, u64 start, u64 donor_start, u64* length) {
    e4_fs_info* fs = e4_sb(t->sb);
    if (d->mode & (mode_set_uid | mode_set_gid))
        return -einval;
    if (e4_i(d)->flags & (ext_iflag_immutable | ext_iflag_append))
        return -eperm;
    // The file that loses its blocks is changed as much as the donor.
    if (e4_i(t)->flags & (ext_iflag_immutable | ext_iflag_append))
        return -eperm;
    if ((t->flags & inode_flag_swap_file) || (d->flags & inode_flag_swap_file))
        return -einval;
    if (!e4_has_extents(e4_i(t)) || !e4_has_extents(e4_i(d)))
        return -eopnotsupp;
    s64 tsize = inode_size_read(t), dsize = inode_size_read(d);
    if (!tsize || !dsize)
        return -einval;
    if (start != donor_start)
        return -einval;
    if (start > 0xFFFFFFFEull || *length > 0xFFFFFFFFull || start + *length > 0xFFFFFFFEull)
        return -einval;
    u64 bs = fs->block_size;
    u64 bound = tsize > dsize ? (u64(dsize) + bs - 1) >> fs->block_bits : (u64(tsize) + bs - 1) >> fs->block_bits;
    if (start >= bound)
        return -einval;
    if (start + *length > bound)
        *length = bound - start;
    if (!*length)
        return -einval;
    return 0;
}

// Exchanges `blocks` blocks from block `offset` of page `index`: the blocks exchanged, or
// with *err set.
u32 page_exchange(open_file* tf, inode_record* t, inode_record* d, u64 index, u32 offset, u32 blocks, bool unwritten,
                  int* err) {
    e4_fs_info* fs = e4_sb(t->sb);
    u32 per_page = u32(page_size >> fs->block_bits);
    *err = 0;
    journal2_handle* h = e4_handle_start_inode(t, 2 * e4_page_credits(t));
    if (is_err(h)) {
        *err = int(ptr_err(h));
        return 0;
    }
    u32 first = u32(index * per_page + offset);
    u32 moved = 0;
    if (unwritten) {
        moved = e4_defrag_replace_branches(h, t, d, first, blocks, err);
    } else {
        s64 size = inode_size_read(t);
        u64 last_file_block = (u64(size) - 1) >> fs->block_bits;
        u32 bytes = blocks << fs->block_bits;
        if (first + blocks - 1 == last_file_block) {
            u32 tail = u32(size & (fs->block_size - 1));
            if (tail)
                bytes = bytes - fs->block_size + tail;
        }
        s64 pos = s64(first) << fs->block_bits;
        file_mapping_record* mp = tf->mapping;
        page_record* page = nullptr;
        void* priv = nullptr;
        *err = mp->ops->write_begin(tf, mp, pos, bytes, write_begin_uninterruptible, &page, &priv);
        if (*err) {
            E4_HANDLE_STOP(h);
            return 0;
        }
        if (!page_flag_test(page, pg_uptodate)) {
            *err = mp->ops->read_page(tf, page);
            page_lock(page);
            if (!*err && !page_flag_test(page, pg_uptodate))
                *err = -eio;
        }
        // The page's write-back must end before its blocks move; its error, if any, stays
        // for the file's fsync.
        mapping_wait_writeback_range_keep(mp, s64(index) * page_size, s64(index + 1) * page_size - 1);
        if (!*err) {
            page_buffers_try_free(page);
            moved = e4_defrag_replace_branches(h, t, d, first, blocks, err);
            if (moved && *err)
                *err = 0;
        }
        if (moved) {
            if (!page_has_buffers(page))
                page_buffers_create(page, fs->block_size, 0);
            block_buffer* b = page_first_buffer(page);
            for (u32 i = 0; i < per_page; ++i, b = b->next_in_page) {
                if (i < offset || i >= offset + moved)
                    continue;
                bb_clear(b, bb_mapped);
                if (int e = e4_block_map_cb(t, u64(index) * per_page + i, b, 0); e && !*err)
                    *err = e;
            }
        }
        // Dirties the page: its data goes to the blocks it maps now.
        int n = mp->ops->write_end(tf, mp, pos, moved ? bytes : 0, moved ? bytes : 0, page, priv);
        if (n < 0 && !*err)
            *err = n;
    }
    int e = E4_HANDLE_STOP(h);
    if (!*err)
        *err = e;
    return moved;
}

}  // namespace

int e4_defrag_move(open_file* tf, open_file* df, u64 start, u64 donor_start, u64 length, u64* moved) {
    if (!(tf->mode & file_mode_read) || !(tf->mode & file_mode_write) || !(df->mode & file_mode_write))
        return -ebadf;
    inode_record* t = tf->inode;
    inode_record* d = df->inode;
    // The donor's blocks end up holding the target's data and the target takes the donor's:
    // a donor the caller may not read is the caller's own, or the caller is privileged.
    if (!(df->mode & file_mode_read) && !inode_owner_or_privileged(d))
        return -eperm;
    if (t->sb != d->sb || t == d || !mode_is_regular(t->mode) || !mode_is_regular(d->mode))
        return -einval;
    if (journals_data(t) || journals_data(d))
        return -einval;
    e4_fs_info* fs = e4_sb(t->sb);
    mutex_pair(t, d, true);
    e4_defrag_lock_pair(t, d);
    int err = arguments_check(t, d, start, donor_start, &length);
    u32 per_page = u32(page_size >> fs->block_bits);
    u32 block_end = 0;
    u32 cursor = u32(start);
    bool any = false;
    if (!err) {
        u64 file_end = (u64(inode_size_read(t)) - 1) >> fs->block_bits;
        u64 end = start + length - 1;
        if (file_end < end)
            end = file_end;
        block_end = u32(end);
    }
    // One run at a time: the extents from the cursor on, merged while they continue each
    // other in the same state, exchanged page by page with the semaphores dropped.
    while (!err && cursor <= block_end) {
        e4_ext_path* path = e4_ext_find_path(t, cursor, nullptr);
        if (is_err(path)) {
            err = int(ptr_err(path));
            break;
        }
        e4_extent_leaf* e = path[path[0].depth].ext;
        int r = 0;
        if (e && e->first_block + e4_ext_length(e) - 1 < cursor) {
            r = e4_defrag_next_extent(t, path);
            e = r ? nullptr : path[path[0].depth].ext;
        }
        if (r < 0 || !e || e->first_block > block_end) {
            e4_ext_path_free(path);
            // A range with no extent in it is a hole; past the first run the walk is done.
            if (r < 0)
                err = r;
            else if (!any)
                err = -einval;
            break;
        }
        u32 run_start = e->first_block > cursor ? e->first_block : cursor;
        bool unwritten = e4_ext_is_unwritten(e);
        u32 run_end = e->first_block + e4_ext_length(e) - 1;
        for (;;) {
            e4_extent_leaf prev = *e;
            if (run_end >= block_end || e4_defrag_next_extent(t, path) != 0)
                break;
            e = path[path[0].depth].ext;
            if (e->first_block != prev.first_block + e4_ext_length(&prev) || e4_ext_is_unwritten(e) != unwritten ||
                e->first_block > block_end)
                break;
            run_end = e->first_block + e4_ext_length(e) - 1;
        }
        e4_ext_path_free(path);
        if (run_end > block_end)
            run_end = block_end;
        any = true;
        u32 run_len = run_end - run_start + 1;
        e4_defrag_unlock_pair(t, d);
        u64 page = run_start / per_page;
        u32 offset = run_start % per_page;
        u32 left = run_len;
        while (left && !err) {
            u32 n = per_page - offset < left ? per_page - offset : left;
            u32 got = page_exchange(tf, t, d, page, offset, n, unwritten, &err);
            *moved += got;
            left -= got;
            if (*moved > length) {
                E4_INODE_ERROR(t, 0, "moved %llu blocks of %llu", static_cast<unsigned long long>(*moved),
                               static_cast<unsigned long long>(length));
                err = -eio;
            }
            if (got < n && !err)
                err = -eio;
            ++page;
            offset = 0;
        }
        e4_defrag_lock_pair(t, d);
        cursor = run_end + 1;
    }
    if (any) {
        e4_env_prealloc_discard(t);
        e4_env_prealloc_discard(d);
    }
    e4_defrag_unlock_pair(t, d);
    mutex_pair(t, d, false);
    return err;
}

}  // namespace kern
