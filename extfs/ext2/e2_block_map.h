#pragma once
// The classic ext2 block map: 12 direct pointers, then single, double and triple indirect
// blocks of (block size / 4) pointers each.
//
//   block <  12                       map[block]                               depth 1
//   block <  12 + a                   map[12] -> [b]                           depth 2
//   block <  12 + a + a^2             map[13] -> [b >> k] -> [b & (a-1)]       depth 3
//   block <  12 + a + a^2 + a^3       map[14] -> ... three levels              depth 4
#include "base/types.h"

namespace kern {

// The slots leading to a logical block: the depth (0 for a block the map cannot hold),
// the offsets at each level, and how many further blocks share the last level's block.
u32 e2_block_path_compute_bits(u32 block_bits, s64 block, u32 offsets[4], u32* boundary);

}  // namespace kern
