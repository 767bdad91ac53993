#pragma once
// Page reads and writes of block file systems through the page's buffer ring, with the file
// system's get-block callback mapping file blocks to device blocks.
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "vfs/block/block_buffer.h"

namespace kern {

int block_page_read_full(page_record* page, get_block_fn get_block);
int block_page_write_full(page_record* page, get_block_fn get_block, writeout_request* wbc);
int block_page_write_full_with_done(page_record* page, get_block_fn get_block, writeout_request* wbc, buffer_done_fn done);
int block_page_write_full_core(inode_record* inode, page_record* page, get_block_fn get_block, writeout_request* wbc,
                               buffer_done_fn done);
// Writes locked dirty pages wholly inside their file whose buffers are all mapped, as
// block_page_write_full would one by one (no mapping: nothing to map), with their write-back
// begun together; each page is unlocked once its buffers are sent.
void block_pages_write_mapped(page_record* const* pages, u32 n, writeout_request* wbc);
int block_write_prepare(page_record* page, s64 pos, u32 len, get_block_fn get_block);
int block_write_begin_page(file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out, get_block_fn get_block);
u32 block_write_finish(file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page);
u32 generic_write_finish(file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page);
int block_commit_range(page_record* page, u32 from, u32 to);
void page_new_buffers_zero(page_record* page, u32 from, u32 to);
u64 block_map_lookup(file_mapping_record* m, u64 block, get_block_fn get_block);
// For file systems without holes (*bytes: how far data was written): zeroes the gap up to
// pos through the mapping's write operations, then begins the write.
int block_write_begin_zero_gap(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 flags,
                               page_record** out, void** priv, get_block_fn get_block, s64* bytes);
// Zeroes the rest of the block that holds `from` (a new size) and dirties it; holes stay.
int block_truncate_partial_page(file_mapping_record* m, s64 from, get_block_fn get_block);
// 1 when the buffers a read wants from `from` on are up to date without the whole page.
int page_buffers_range_uptodate(page_record* page, read_progress* desc, u32 from);
// Grows the file to `size` through a write of no bytes; 0 or a negative error.
int file_size_extend_simple(inode_record* inode, s64 size);

// The end of a page write: the size grows to cover it, the page is unlocked and released.
void write_finish_release(inode_record* inode, s64 pos, u32 copied, page_record* page);
// Truncation to `from` zeroes [offset, offset + length) of the block it ends in; length 0
// when `from` is on a block boundary (no page then). 0 with the locked page, or -12.
struct partial_block {
    page_record* page;
    u32 offset;
    u32 length;
};
int partial_block_get(file_mapping_record* m, s64 from, partial_block* pb);

// The family without kept buffers: temporary buffers map and read a page for the write and
// are freed again once it is done; write-back goes through multi-page requests.
int block_write_begin_no_heads(file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out,
                               void** priv, get_block_fn get_block);
u32 block_write_finish_no_heads(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 copied,
                                page_record* page, void* priv);
int block_page_write_no_heads(page_record* page, get_block_fn get_block, writeout_request* wbc);
int block_truncate_partial_page_no_heads(file_mapping_record* m, s64 from, get_block_fn get_block);

// A shared writable mapping's first write to a clean page: its blocks are mapped (allocated)
// and the page dirtied. 0 with the page locked, -14 when the page left the file, or the
// preparation's error; the fault form gives the fault result bits.
struct region_record;
struct fault_request;
int block_page_make_writable(region_record* region, fault_request* fault, get_block_fn get_block);
u32 block_page_fault_writable(region_record* region, fault_request* fault, get_block_fn get_block);

}  // namespace kern
