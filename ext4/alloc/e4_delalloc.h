#pragma once
// ext4 delayed allocation: a buffered write reserves space (one cluster per new block plus a
// metadata estimate, charged to the volume's dirty-clusters counter and to the inode) instead
// of allocating; write-back allocates a run of contiguous delayed pages at once, settling the
// reservation, and invalidation releases it.
//
//   write begin ── block prep ──> buffer: mapped to a fictitious block, new, delayed
//                                 reserved_data += 1, reserved_meta += md, dirty += 1 + md
//   write-back ── e4_blocks_map(create | reservation made) ──> settle: dirty -= used + meta
//   truncate / invalidate ──> each delayed buffer dropped gives its cluster back
#include "base/types.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct inode_record;
struct superblock_record;
struct open_file;
struct page_record;
struct file_mapping_record;
struct writeout_request;
struct e4_fs_info;

// A delayed buffer whose block write-back has just allocated (its pages are being written).
constexpr block_buffer_bit e4_bb_da_mapped = block_buffer_bit(25);

// The block a delayed buffer points at until write-back allocates its real one.
u64 e4_delalloc_fake_block(const e4_fs_info* fs);
// Whether the inode's buffered writes are delayed (the volume mounted with delayed
// allocation, the inode not journalling its data).
bool e4_delalloc_inode(inode_record* inode);

int e4_delalloc_block_prep(inode_record* inode, u64 block, block_buffer* b, int create);
int e4_delalloc_space_low(superblock_record* sb);
// The claimed clusters a write did not reach go back (the end of each write call).
void e4_delalloc_stock_release(inode_record* inode);
int e4_delalloc_write_prepare(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 flags,
                              page_record** out, void** priv);
int e4_delalloc_write_finish(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 copied,
                             page_record* page, void* priv);
void e4_delalloc_reserve_update(inode_record* inode, u32 used, int quota_claim);
void e4_delalloc_page_invalidate(page_record* page, u32 offset);
int e4_delalloc_flush(inode_record* inode);

// Write-back of delayed pages (the write-pages operation) and its dirty-run count.
int e4_delalloc_pages_write_out(file_mapping_record* m, writeout_request* wbc);
u32 e4_dirty_pages_count(inode_record* inode, u32 start, u32 max);

}  // namespace kern
