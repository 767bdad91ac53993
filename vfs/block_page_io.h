#pragma once
// Page reads and writes of block file systems through the page's buffer ring, with the file
// system's get-block callback mapping file blocks to device blocks.
#include "memory/page_cache.h"
#include "vfs/block_buffer.h"

namespace kern {

int block_page_read_full(page_record* page, get_block_fn get_block);
int block_page_write_full(page_record* page, get_block_fn get_block, writeout_request* wbc);
int block_page_write_full_with_done(page_record* page, get_block_fn get_block, writeout_request* wbc, buffer_done_fn done);
int block_page_write_full_core(inode_record* inode, page_record* page, get_block_fn get_block, writeout_request* wbc,
                               buffer_done_fn done);
int block_write_prepare(page_record* page, s64 pos, u32 len, get_block_fn get_block);
int block_write_begin_page(file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out, get_block_fn get_block);
u32 block_write_finish(file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page);
u32 generic_write_finish(file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page);
int block_commit_range(page_record* page, u32 from, u32 to);
void page_new_buffers_zero(page_record* page, u32 from, u32 to);
u64 block_map_lookup(file_mapping_record* m, u64 block, get_block_fn get_block);
// Locked, referenced page at the index for writing (waiting for its write-back), or null.
page_record* page_cache_grab_for_write(file_mapping_record* m, u32 index, u32 flags);

}  // namespace kern
