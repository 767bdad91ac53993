// Path arithmetic of the ext2 indirect block map.
#include "base/log.h"
#include "extfs/ext2/e2_block_map.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

u32 e2_block_path_compute_bits(u32 block_bits, s64 block, u32 offsets[4], u32* boundary) {
    u32 k = block_bits - 2;  // log2 of the pointers per block
    u64 a = 1ull << k;
    u32 depth = 0;
    u32 last_span = 0;
    if (block < 0) {
        log_printf(KERN_WARNING "ext2: block_to_path: block < 0\n");
        return 0;
    }
    u64 b = u64(block);
    if (b < ext_direct_blocks) {
        offsets[depth++] = u32(b);
        last_span = ext_direct_blocks;
    } else if ((b -= ext_direct_blocks) < a) {
        offsets[depth++] = ext_single_indirect;
        offsets[depth++] = u32(b);
        last_span = u32(a);
    } else if ((b -= a) < a * a) {
        offsets[depth++] = ext_double_indirect;
        offsets[depth++] = u32(b >> k);
        offsets[depth++] = u32(b & (a - 1));
        last_span = u32(a);
    } else if (((b -= a * a) >> 2 * k) < a) {
        offsets[depth++] = ext_triple_indirect;
        offsets[depth++] = u32(b >> 2 * k);
        offsets[depth++] = u32((b >> k) & (a - 1));
        offsets[depth++] = u32(b & (a - 1));
        last_span = u32(a);
    } else {
        log_printf(KERN_WARNING "ext2: block_to_path: block > big\n");
        return 0;
    }
    // The slots left after this one in the same block (or in the inode's direct slots).
    // The last offset is below its span: masking with the pointers per block keeps it.
    if (boundary)
        *boundary = last_span - 1 - (offsets[depth - 1] & u32(a - 1));
    return depth;
}

}  // namespace kern
