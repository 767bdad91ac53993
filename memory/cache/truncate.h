#pragma once
// Removing cached pages of a file: truncation (every page of the range goes, waiting for locked
// pages and write-back; the page that straddles the start is zeroed past it), invalidation with
// write-back (pages go unless dirty after laundering) and the soft invalidation of clean unused
// pages (no waiting). And setting an inode's size together with the cache truncation.
#include "base/types.h"

namespace kern {

struct file_mapping_record;
struct inode_record;
struct page_record;

void page_dirty_cancel(page_record* page, u32 bytes);
void page_invalidate_private(page_record* page, u32 offset);
// The page is locked; 0, or -5 when it left this mapping.
int page_truncate_one(file_mapping_record* m, page_record* page);

// end is the last byte of a page, or -1 for the end of the file.
void mapping_truncate_range(file_mapping_record* m, s64 start, s64 end);
void mapping_truncate_from(file_mapping_record* m, s64 from);
void inode_truncate_cache_range(inode_record* inode, s64 start, s64 end);
void cached_file_truncate(inode_record* inode, s64 old_size, s64 new_size);
// Before a file grows from `size` towards `to`: the cached bytes of the page that straddles
// the old end, from it up to `to`, become zeros. A store through a shared mapping may have
// left anything there, and once inside the size it would be file data. Takes the page's lock:
// the caller holds no page lock.
void cached_file_tail_zero(file_mapping_record* m, s64 size, s64 to);
// A size change; a larger size first clears the old last page's tail (above).
void inode_set_size_and_truncate(inode_record* inode, s64 new_size);
int inode_truncate_to_size(inode_record* inode, s64 new_size);
int inode_punch_range(inode_record* inode, s64 start, s64 end);
int page_remove_on_error(file_mapping_record* m, page_record* page);

// Page indexes, inclusive. 0, -16 when a page could not go, or a launder error.
int mapping_invalidate_range(file_mapping_record* m, u32 first, u32 last);
int mapping_invalidate_all(file_mapping_record* m);
// The page is locked: 1 when it was dropped.
int page_invalidate_clean(page_record* page);
u32 mapping_invalidate_clean_pages(file_mapping_record* m, u32 first, u32 last);

}  // namespace kern
