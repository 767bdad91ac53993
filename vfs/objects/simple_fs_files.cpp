// Files of simple file systems: private data handed from the inode to the open file, a sync
// with nothing to write, the pages of files whose only storage is the page cache, and the
// decoding of file handles made of 32-bit inode numbers.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/page_cache.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"
#include "x86/paging/fixmap.h"

namespace kern {

int memfs_open_private(inode_record* inode, open_file* file) {
    if (inode->private_data)
        file->private_data = inode->private_data;
    return 0;
}

int sync_nothing(open_file*, s64, s64, int) { return 0; }

namespace {

// Zeroes [from, to) of a page (which may lie in high memory).
void page_zero_range(page_record* page, u32 from, u32 to) {
    KERN_ASSERT(from <= to && to <= page_size);
    if (from == to)
        return;
    char* a = static_cast<char*>(temp_map_atomic(page));
    memset(a + from, 0, to - from);
    temp_map_atomic_release(a);
}

}  // namespace

int memfs_readpage(void*, page_record* page) {
    page_zero_range(page, 0, page_size);
    page_flag_set(page, pg_uptodate);
    page_unlock_and_wake(page);
    return 0;
}

int memfs_write_begin(open_file*, file_mapping_record* mapping, s64 pos, u32 length, u32 flags,
                      page_record** page, void**) {
    page_record* p = page_cache_grab_for_write(mapping, u32(u64(pos) >> page_shift), flags);
    if (!p)
        return -enomem;
    *page = p;
    // A page not read yet keeps no stale bytes around the part the write fills.
    if (!page_flag_test(p, pg_uptodate) && length != page_size) {
        u32 from = u32(pos) & (page_size - 1);
        u32 to = from + length < page_size ? from + length : page_size;
        page_zero_range(p, 0, from);
        page_zero_range(p, to, page_size);
    }
    return 0;
}

int memfs_write_end(open_file*, file_mapping_record* mapping, s64 pos, u32 length, u32 copied,
                    page_record* page, void*) {
    inode_record* inode = mapping->owner;
    if (copied < length) {
        // What the short copy left out was zeroed by write_begin only for a page not up to
        // date; zero it here for every page (the range must lie within this page).
        u32 from = u32(pos) & (page_size - 1);
        page_zero_range(page, from + copied, from + length);
    }
    page_flag_set(page, pg_uptodate);
    s64 end = pos + copied;
    if (end > inode_size_read(inode))
        inode_size_write(inode, end);
    page_mark_dirty(page);
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return int(copied);
}

direntry* file_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type,
                               memfs_get_inode_fn get_inode) {
    if (length < 2)
        return nullptr;
    inode_record* inode = nullptr;
    if (type == memfs_handle_ino32 || type == memfs_handle_ino32_parent)
        inode = get_inode(sb, handle[0], handle[1]);
    return direntry_obtain_alias(inode);
}

direntry* file_handle_to_parent_entry(superblock_record* sb, const u32* handle, int length, int type,
                                      memfs_get_inode_fn get_inode) {
    if (length <= 2)
        return nullptr;
    inode_record* inode = nullptr;
    // A handle of three words carries the parent's number without its generation.
    if (type == memfs_handle_ino32_parent)
        inode = get_inode(sb, handle[2], length > 3 ? handle[3] : 0);
    return direntry_obtain_alias(inode);
}

}  // namespace kern
