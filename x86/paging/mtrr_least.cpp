// Least form of the range-register type lookup: firmware programs RAM write-back and device
// windows uncacheable, so the memory map stands in for the registers until they are read.
#include "core/kernel/range_tree.h"
#include "x86/paging/mtrr.h"

namespace kern {

u8 mtrr_type_of_range(u64 start, u64 end) {
    if (start >= end) return mtrr_uncacheable;
    for (u64 f = start >> 12; f < (end + 4095) >> 12; f++)
        if (f > 0xffffffffull || !page_frame_is_ram(u32(f))) return mtrr_uncacheable;
    return mtrr_write_back;
}

}  // namespace kern
