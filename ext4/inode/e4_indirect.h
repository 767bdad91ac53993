#pragma once
// The indirect block map's branch walk and allocation, shared by mapping and truncation.
#include "base/types.h"
#include "ext4/journal2/journal2.h"

namespace kern {

struct block_buffer;
struct inode_record;


// One slot of a branch: where it lives (the inode's map for link 0), the key read from it,
// and the held buffer of the block of pointers holding it (none for the inode's map).
struct e4_ind_link {
    block_buffer* buffer;
    u32* slot;
    u32 key;
};

// Walks the branch of `depth` links: null when every key exists, else the first link whose
// key is 0 or whose block could not be had (*err -5 then: unreadable, or a block of pointers
// naming blocks outside the data space).
e4_ind_link* e4_ind_branch_get(inode_record* inode, u32 depth, const u32* offsets, e4_ind_link* chain, int* err);
void e4_ind_chain_release(e4_ind_link* chain, u32 count);
// Allocates `indirect` blocks of pointers and up to *count data blocks for the branch below
// branch[0] (the missing slot; offsets are those of the levels below it), filling the new
// blocks of pointers; branch[1..indirect] get their buffers (held) and branch[0].key the new
// top key. *count becomes the data blocks obtained. 0, or the error with nothing kept.
int e4_ind_branch_alloc(journal2_handle* h, inode_record* inode, u32 block, u32 indirect, u32* count, u64 goal,
                        const u32* offsets, e4_ind_link* branch);

}  // namespace kern
