#pragma once
// The text of the lock routines (spin and reader/writer locks), which the linker keeps in one
// piece: profiling, tracing and the wait-channel search look past frames that lie in it.
#include "base/types.h"

namespace kern {

struct lock_text_bounds {
    const char* start;
    const char* end;   // excluded
};
// From the link map in the image; the host build has no such section and tests set it.
extern lock_text_bounds lock_text;

// 1 when the address lies in the lock routines' text, else 0.
int addr_in_lock_text(uptr addr);

// The address itself, or, while it lies in the lock text, the return address one frame up,
// then two frames up: the first caller outside the locks. `addr` is an address in the
// caller's caller (normally the return address into it).
uptr caller_ip_outside_lock_text(uptr addr);
// The same walk from a given frame (a saved frame pointer followed by a return address),
// following only frames that lie in [stack_lo, stack_hi) and rise.
uptr caller_ip_outside_lock_text_from(uptr addr, const uptr* frame, uptr stack_lo, uptr stack_hi);

}  // namespace kern
