// Same routine as the range sync; only the argument order differs.
#include "vfs/writeback/sync_range_flags_first.h"

#include "vfs/writeback/sync_calls.h"

namespace kern {

long sync_range_flags_first_call(int fd, u32 flags, u32 offset_low, u32 offset_high, u32 length_low,
                                 u32 length_high) {
    return sync_range_call(fd, offset_low, offset_high, length_low, length_high, flags);
}

}  // namespace kern
