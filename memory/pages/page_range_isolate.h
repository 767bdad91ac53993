#pragma once
// Whole ranges of page blocks taken out of the allocator's way (and given back): what hot
// removal and contiguous allocation work on. Ranges are block-aligned frame numbers, end
// exclusive.
#include "base/types.h"

namespace kern {

// Isolates every block of [start, end); when one cannot be, the blocks already isolated are
// given back and -16 is returned. Frames without a page record are skipped.
int page_range_isolate(u32 start_frame, u32 end_frame);
// Gives back every isolated block of [start, end).
void page_range_unisolate(u32 start_frame, u32 end_frame);
// 0 when every block of [start, end) is isolated and every frame is free (in a buddy block, or
// freed under the isolated type); else -16.
int page_range_isolated_test(u32 start_frame, u32 end_frame);

}  // namespace kern
