#pragma once
// ext2 block mapping: an inode's file blocks to device blocks through its indirect tree,
// with allocation of what is missing when asked (the get-block callback of its pages).
#include "base/types.h"

namespace kern {

struct block_buffer;
struct inode_record;

// One slot of a branch: where the key lives, the key read from it, and the buffer holding
// the slot (none for the inode's own map).
struct e2_chain_link {
    u32* slot;
    u32 key;
    block_buffer* buffer;
};

u32 e2_block_path_compute(inode_record* inode, s64 block, u32 offsets[4], u32* boundary);
// Walks the branch: the first missing link, or null when the block is mapped. *err is -5 for
// an unreadable block of pointers or one outside the volume, -11 when a truncation changed
// the chain meanwhile.
e2_chain_link* e2_ind_branch_get(inode_record* inode, u32 depth, const u32* offsets, e2_chain_link* chain, int* err);
// Blocks mapped from `block` (> 0), 0 for a hole without create, or a negative error; the
// result buffer gets the device block (and, for new blocks, its fresh bit).
int e2_map_blocks(inode_record* inode, u64 block, u32 max, block_buffer* result, int create);
// A complete chain (every link present) into the result: the run of blocks that follow the
// last key on disk, its length (> 0) with the chain released; 0 when a truncation changed the
// chain meanwhile (the chain is kept for the caller's second walk).
int e2_mapped_run(inode_record* inode, e2_chain_link* chain, u32 depth, u32 max, u32 boundary, block_buffer* result);
int e2_block_map_cb(inode_record* inode, u64 block, block_buffer* result, int create);
// Whether every slot of chain[from..to] still holds its key; releases the chain's buffers.
struct e2_mem_inode;
bool e2_chain_verified(e2_mem_inode* ei, const e2_chain_link* from, const e2_chain_link* to);
void e2_chain_release(e2_chain_link* chain, e2_chain_link* last);
// Where to allocate a file block whose branch ends at `partial`: after the file's last
// allocation when the block follows it, else near the slot's neighbours, else near the
// block of pointers, else in the inode's group with a colour from the process.
u32 e2_block_goal(inode_record* inode, u32 block, e2_chain_link* partial);
// The blocks a branch ending at `partial` needs: its missing blocks of pointers (fresh[0 ..
// missing - 1], top-down) and a run of data blocks (at least one, at most `max` and the
// boundary allows; fresh[missing] is its first), charged to the inode. 0, or the error with
// nothing kept.
struct e2_branch_blocks {
    u32 fresh[4];
    u32 missing;
    u32 data_first, data_count;
};
int e2_branch_blocks_new(inode_record* inode, u64 block, e2_chain_link* chain, u32 depth, e2_chain_link* partial,
                         u32 max, u32 boundary, e2_branch_blocks* out);

}  // namespace kern
