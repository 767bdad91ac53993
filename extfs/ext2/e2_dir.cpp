// ext2 directories in the page cache: reading and checking a page, listing, searching,
// adding, deleting and relinking entries, the first chunk of a new directory and the
// emptiness test. Changes run under the directory's mutex and the page lock.
#include "extfs/ext2/e2_dir.h"

#include "base/assertion.h"

#include "extfs/ext2/e2_alloc_map.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext2/e2_inode.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "memory/pages/page_flags.h"
#include "vfs/block/block_page_io.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

// Serves directory lookups, listings and edits from the pages of the directory's own mapping.
// Existing pages are fetched through e2_dir_page_get, which checks them, records the outcome in
// pg_checked and pg_error and returns them referenced. An edit locks the page, finds its byte
// range, maps that range with prepare_range, changes the entries and ends in e2_dir_chunk_commit,
// which raises dir->version and unlocks. Listing compares that version with the one saved in the
// open file to learn whether its saved offset may have stopped being an entry boundary. A page
// handed out through page_out stays referenced until e2_dir_page_put, or until delete or relink
// drops it.
constexpr page_flag_bit pg_checked = pg_owner_private;

u32 chunk_size(inode_record* dir) { return dir->sb->block_size; }
// Rounds up, so a partly filled last page counts: with 4096-byte pages, a size of 5120 gives 2.
u32 dir_pages(inode_record* dir) { return u32((u64(inode_size_read(dir)) + page_size - 1) >> page_shift); }

// Bytes of directory data in page n: a whole page, or what the size leaves in the last.
u32 last_byte(inode_record* dir, u32 n) {
    u64 size = u64(inode_size_read(dir));
    u64 start = u64(n) << page_shift;
    // Tested before the subtraction below, which is unsigned and would wrap. With 4096-byte pages
    // and a size of 5120, page 0 gives 4096, page 1 gives 1024 and page 2 gives 0.
    if (size <= start)
        return 0;
    return size - start >= page_size ? page_size : u32(size - start);
}

void page_check(inode_record* dir, page_record* page, int quiet) {
    e2_fs_info* fs = e2_sb(dir->sb);
    u32 limit = last_byte(dir, page->index);
    e2_dir_defect d{};
    if (e2_dir_page_check(e2_page_bytes(page), limit, chunk_size(dir), fs->disk->inodes_count, &d)) {
        page_flag_set(page, pg_checked);
        return;
    }
    if (!quiet)
        e2_fs_error(fs, "e2_check_page", "bad entry in directory #%u: %s - offset=%llu, inode=%u, rec_len=%u, name_len=%u",
                    dir->number, e2_dir_defect_text(d.kind), (u64(page->index) << page_shift) + d.offset, d.inode,
                    d.rec_len, d.name_len);
    // A bad page is marked checked as well, so the same cached page is not walked and reported
    // again; pg_error is what makes e2_dir_page_get refuse it.
    page_flag_set(page, pg_checked);
    page_flag_set(page, pg_error);
}

// Locks the page and prepares [from, to) of it for writing.
int prepare_range(page_record* page, u32 from, u32 to) {
    return block_write_prepare(page, (s64(page->index) << page_shift) + from, to - from, e2_block_map_cb);
}

// Runs after an entry was added or removed. The index flag is cleared because the edits here
// change the plain entry chain only and keep no index in step with it.
void dir_touch(inode_record* dir) {
    dir->modify_time = dir->change_time = inode_time_now(dir);
    e2_i(dir)->flags &= ~ext_iflag_index;
    inode_mark_dirty(dir, inode_dirty_all);
}

}  // namespace

u8* e2_page_bytes(page_record* page) { return static_cast<u8*>(page_address(page)); }

void e2_dir_page_put(page_record* page) { page_ref_drop(page); }

page_record* e2_dir_page_get(inode_record* dir, u32 n, int quiet) {
    page_record* page = page_cache_read_flags_wait(&dir->data, n, mapping_alloc_flags(&dir->data));
    if (is_err(page))
        return page;
    // The check runs once for a cached page. Later calls rely on the flag, and the edits in this
    // code must therefore leave a valid record chain behind.
    if (!page_flag_test(page, pg_checked))
        page_check(dir, page, quiet);
    if (page_flag_test(page, pg_error)) {
        // A bad page is not kept: a walk over a huge damaged directory must not fill memory
        // with them. The next use reads and checks it again.
        page_lock(page);
        // The page may have left this mapping while the task waited for the lock, so its owner is
        // compared again before it is dropped from the cache.
        if (page_mapping(page) == &dir->data)
            page_invalidate_clean(page);
        page_unlock_and_wake(page);
        e2_dir_page_put(page);
        return err_ptr<page_record>(-eio);
    }
    return page;
}

u8 e2_dir_file_type(inode_record* dir, u16 mode) {
    return e2_has_incompat(e2_sb(dir->sb), ext_incompat_filetype) ? ext_file_type_of_mode(mode) : 0;
}

// Takes a locked page whose range went through prepare_range and whose bytes are already changed.
// It unlocks the page on every path but leaves the reference to the caller.
int e2_dir_chunk_commit(page_record* page, s64 pos, u32 len) {
    inode_record* dir = page_mapping(page)->owner;
    // Tells open listings that entries may have moved; e2_dir_entries_read then realigns its
    // offset once.
    ++dir->version;
    block_write_finish(&dir->data, pos, len, len, page);
    // True only when a chunk was added past the old end. Edits inside existing chunks leave the
    // size alone.
    if (pos + len > inode_size_read(dir)) {
        inode_size_write(dir, pos + len);
        inode_mark_dirty(dir, inode_dirty_all);
    }
    page_unlock_and_wake(page);
    if (inode_sync_required(dir)) {
        // The end of the range is inclusive, hence the - 1. The inode is written even when the
        // data writeout failed, and the data error is the one returned first.
        int err = mapping_writeout_wait_range(&dir->data, pos, pos + len - 1);
        int err2 = inode_write_now(dir, 1);
        return err ? err : err2;
    }
    return 0;
}

int e2_dir_entries_read(open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    e2_fs_info* fs = e2_sb(dir->sb);
    s64 pos = file->position;
    // No entry can start in the last bytes that are shorter than the smallest record. The
    // arithmetic is signed, so an empty directory gives a negative bound and returns 0 here.
    if (pos > inode_size_read(dir) - s64(ext_dir_rec_len(1)))
        return 0;
    bool types = e2_has_incompat(fs, ext_incompat_filetype);
    u32 offset = u32(pos & (page_size - 1));
    u32 n = u32(pos >> page_shift), npages = dir_pages(dir);
    bool revalidate = file->version != dir->version;
    for (; n < npages; ++n, offset = 0) {
        page_record* page = e2_dir_page_get(dir, n, 0);
        if (is_err(page)) {
            e2_fs_error(fs, "e2_readdir", "bad page in #%u", dir->number);
            // The position moves past the bad page before the error is returned, so the next call
            // goes on with the following page instead of failing on this one again.
            file->position = s64(n + 1) << page_shift;
            return int(ptr_err(page));
        }
        u8* bytes = e2_page_bytes(page);
        if (revalidate) {
            // Offset 0 starts a chunk and is a boundary whatever changed, so only other offsets
            // need the walk.
            if (offset)
                offset = e2_dir_offset_revalidate(bytes, offset, chunk_size(dir));
            file->position = (s64(n) << page_shift) + offset;
            file->version = dir->version;
            revalidate = false;
        }
        u32 limit = last_byte(dir, n);
        // The first test keeps the unsigned subtraction in the second from wrapping on a limit of
        // 0.
        for (; limit >= ext_dir_rec_len(1) && offset <= limit - ext_dir_rec_len(1);) {
            const e4_disk_dir_entry* e = e2_dir_entry_at(bytes, offset);
            // A zero length would keep offset where it is and loop forever, so it ends the listing
            // even though the page was checked when it was read.
            if (e->rec_len == 0) {
                e2_fs_error(fs, "e2_readdir", "zero-length directory entry");
                e2_dir_page_put(page);
                return -eio;
            }
            if (e->inode) {
                u32 type = types ? ext_dir_type_of_file_type(e->file_type) : 0;
                // A nonzero return means the callback took no more. The position still names this
                // entry, so the next call offers it again.
                if (fill(context, e->name, e->name_len, (s64(n) << page_shift) + offset, e->inode, type)) {
                    e2_dir_page_put(page);
                    return 0;
                }
            }
            offset += e->rec_len;
            // Also advanced over unused entries, which keeps the position on a record boundary
            // after each step.
            file->position = (s64(n) << page_shift) + offset;
        }
        e2_dir_page_put(page);
    }
    return 0;
}

e4_disk_dir_entry* e2_dir_find_entry(inode_record* dir, const name_record* name, page_record** page_out) {
    *page_out = nullptr;
    u32 npages = dir_pages(dir);
    if (!npages)
        return nullptr;
    e2_mem_inode* ei = e2_i(dir);
    e2_fs_info* fs = e2_sb(dir->sb);
    // Only a hint for where to begin: the page of the last hit. A stale value costs time but not
    // correctness, because the loop wraps round through all pages, so relaxed access is enough.
    u32 start = __atomic_load_n(&ei->dir_lookup_start, __ATOMIC_RELAXED);
    if (start >= npages)
        start = 0;
    u32 n = start;
    do {
        page_record* page = e2_dir_page_get(dir, n, 0);
        // A page that cannot be had is passed over and the search continues with the next one.
        if (!is_err(page)) {
            u32 off = 0;
            int r = e2_dir_page_find(e2_page_bytes(page), last_byte(dir, n), name->name, name->length, &off);
            if (r < 0) {
                e2_fs_error(fs, "e2_find_entry", "zero-length directory entry");
                e2_dir_page_put(page);
                return nullptr;
            }
            if (r) {
                __atomic_store_n(&ei->dir_lookup_start, n, __ATOMIC_RELAXED);
                *page_out = page;
                return e2_dir_entry_at(e2_page_bytes(page), off);
            }
            e2_dir_page_put(page);
        }
        if (++n >= npages)
            n = 0;
        // The size promises more pages than the directory has blocks for.
        if (n > (dir->blocks >> (page_shift - 9))) {
            // dir->blocks is in 512-byte units, so with 4096-byte pages the shift is 3: 8 units
            // let n reach 1, and n = 2 ends the search.
            e2_fs_error(fs, "e2_find_entry", "dir %u size %lld exceeds block count %llu", dir->number,
                        inode_size_read(dir), dir->blocks);
            return nullptr;
        }
    } while (n != start);
    return nullptr;
}

u32 e2_dir_inode_by_name(inode_record* dir, const name_record* name) {
    page_record* page = nullptr;
    e4_disk_dir_entry* e = e2_dir_find_entry(dir, name, &page);
    if (!e)
        return 0;
    // Copied before the page is released, since e points into it.
    u32 ino = e->inode;
    e2_dir_page_put(page);
    return ino;
}

e4_disk_dir_entry* e2_dir_parent_entry(inode_record* dir, page_record** page_out) {
    *page_out = nullptr;
    page_record* page = e2_dir_page_get(dir, 0, 0);
    if (is_err(page))
        return nullptr;
    u8* bytes = e2_page_bytes(page);
    u32 first = e2_dir_entry_at(bytes, 0)->rec_len;
    // The first record must be a possible length and must leave room for a record with a two-byte
    // name before the data ends; otherwise reading at that offset could leave the directory's
    // data.
    if (first < ext_dir_rec_len(1) || first + ext_dir_rec_len(2) > last_byte(dir, 0)) {
        e2_dir_page_put(page);
        return nullptr;
    }
    *page_out = page;
    return e2_dir_entry_at(bytes, first);
}

int e2_dir_entry_add(direntry* entry, inode_record* inode) {
    inode_record* dir = entry->parent->inode;
    e2_fs_info* fs = e2_sb(dir->sb);
    const char* name = entry->name.name;
    u32 len = entry->name.length;
    u32 cs = chunk_size(dir);
    u32 npages = dir_pages(dir);
    // The page after the last always has room: a new chunk starts there.
    for (u32 n = 0; n <= npages; ++n) {
        page_record* page = n < npages ? e2_dir_page_get(dir, n, 0) : nullptr;
        if (n < npages && is_err(page))
            return int(ptr_err(page));
        if (!page) {
            // Past the last page there is nothing to read or check, so the page is only created in
            // the cache. It comes back locked and is unlocked to join the common path below, which
            // takes the lock for both cases.
            page = page_cache_lookup_or_add(&dir->data, n, mapping_alloc_flags(&dir->data));
            if (!page)
                return -enomem;
            page_unlock_and_wake(page);
        }
        page_lock(page);
        u8* bytes = e2_page_bytes(page);
        u64 size = u64(inode_size_read(dir));
        u64 start = u64(n) << page_shift;
        // The page after the last is reached only when the size is a whole number of pages, since
        // a partly filled last page has room for a new chunk. There size equals start, and dir_end
        // is 0.
        u32 dir_end = size - start >= page_size ? page_size : u32(size - start);
        u32 off = 0, rec_len = 0;
        int r = e2_dir_page_add_slot(bytes, page_size, dir_end, cs, name, len, &off, &rec_len);
        if (r == -enospc) {
            page_unlock_and_wake(page);
            e2_dir_page_put(page);
            KERN_ASSERT(n < npages);
            continue;
        }
        if (r == -eio)
            e2_fs_error(fs, "e2_add_link", "zero-length directory entry");
        if (!r) {
            // Covers the slot's whole record, because placing the name may shorten the live entry
            // at its start and write a new one in the rest.
            r = prepare_range(page, off, off + rec_len);
            if (!r) {
                e2_dir_entry_place(bytes, off, name, len, inode->number, e2_dir_file_type(dir, inode->mode));
                r = e2_dir_chunk_commit(page, s64(start) + off, rec_len);
                dir_touch(dir);
                e2_dir_page_put(page);
                return r;
            }
        }
        // Reached with the lock still held: the name exists, the chain is damaged or the range
        // could not be prepared, and the commit that would have unlocked did not run.
        page_unlock_and_wake(page);
        e2_dir_page_put(page);
        return r;
    }
    return -eio;
}

// Takes over the caller's page reference and drops it on success and failure alike, so neither e
// nor page may be used afterwards.
int e2_dir_entry_delete(e4_disk_dir_entry* e, page_record* page) {
    inode_record* dir = page_mapping(page)->owner;
    u8* bytes = e2_page_bytes(page);
    u32 off = u32(reinterpret_cast<u8*>(e) - bytes);
    page_lock(page);
    u32 from = 0, to = 0;
    int err = e2_dir_delete_range(bytes, chunk_size(dir), off, &from, &to);
    if (err) {
        e2_fs_error(e2_sb(dir->sb), "e2_delete_entry", "zero-length directory entry");
    } else {
        // The range starts at the previous entry, whose record length changes too, and not just at
        // the deleted one.
        err = prepare_range(page, from, to);
    }
    if (err) {
        page_unlock_and_wake(page);
        e2_dir_page_put(page);
        return err;
    }
    e2_dir_entry_remove(bytes, from, off, to);
    err = e2_dir_chunk_commit(page, (s64(page->index) << page_shift) + from, to - from);
    dir_touch(dir);
    e2_dir_page_put(page);
    return err;
}

int e2_dir_entry_relink(inode_record* dir, e4_disk_dir_entry* e, page_record* page, inode_record* inode, int update_times) {
    u8* bytes = e2_page_bytes(page);
    u32 off = u32(reinterpret_cast<u8*>(e) - bytes);
    page_lock(page);
    // The range is an existing entry of a checked page: its blocks are mapped already, so a
    // failure here is an I/O error that the caller reports.
    int err = prepare_range(page, off, off + e->rec_len);
    // The entry is still untouched here, so a failure leaves the old link in place. The page
    // reference is consumed on this path as on the successful one.
    if (err) {
        page_unlock_and_wake(page);
        e2_dir_page_put(page);
        return err;
    }
    e->inode = inode->number;
    e->file_type = e2_dir_file_type(dir, inode->mode);
    err = e2_dir_chunk_commit(page, (s64(page->index) << page_shift) + off, e->rec_len);
    e2_dir_page_put(page);
    if (update_times)
        dir->modify_time = dir->change_time = inode_time_now(dir);
    e2_i(dir)->flags &= ~ext_iflag_index;
    inode_mark_dirty(dir, inode_dirty_all);
    return err;
}

int e2_dir_init_dots(inode_record* dir, inode_record* parent) {
    page_record* page = page_cache_grab_for_write(&dir->data, 0, 0);
    if (!page)
        return -enomem;
    u32 cs = chunk_size(dir);
    // The whole first chunk is prepared because all of it is filled; committing it raises the new
    // directory's size to one chunk.
    int err = prepare_range(page, 0, cs);
    if (err) {
        page_unlock_and_wake(page);
        e2_dir_page_put(page);
        return err;
    }
    e2_dir_dots_fill(e2_page_bytes(page), cs, dir->number, parent->number,
                     e2_has_incompat(e2_sb(dir->sb), ext_incompat_filetype));
    err = e2_dir_chunk_commit(page, 0, cs);
    e2_dir_page_put(page);
    return err;
}

int e2_dir_is_empty(inode_record* dir) {
    u32 npages = dir_pages(dir);
    for (u32 n = 0; n < npages; ++n) {
        page_record* page = e2_dir_page_get(dir, n, 0);
        // A page that cannot be read may hold names: the directory is not known to be empty.
        if (is_err(page))
            return 0;
        // Page 0 is not treated specially: "." and ".." are accepted on whichever page they stand.
        int r = e2_dir_page_only_dots(e2_page_bytes(page), last_byte(dir, n), dir->number);
        e2_dir_page_put(page);
        if (r < 0) {
            e2_fs_error(e2_sb(dir->sb), "e2_empty_dir", "zero-length directory entry in #%u page %u", dir->number, n);
            return 0;
        }
        if (!r)
            return 0;
    }
    return 1;
}

}  // namespace kern
