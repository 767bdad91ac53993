// The first caller outside the lock routines, for reports that name who took a lock.
#include "base/lock_text.h"
#include "sched/core/tick.h"
#include "x86/task/thread.h"

namespace kern {

uptr caller_ip_outside_lock_text_from(uptr addr, const uptr* frame, uptr stack_lo, uptr stack_hi) {
    //   frame -> [frame of the routine `addr` lies in][return address]
    // One frame up is that routine's own return address, two frames up its caller's.
    for (int up = 0; up < 2 && addr_in_lock_text(addr); ++up) {
        uptr f = reinterpret_cast<uptr>(frame);
        if (f < stack_lo || f + 2 * sizeof(uptr) > stack_hi) break;
        const uptr* next = reinterpret_cast<const uptr*>(frame[0]);
        uptr n = reinterpret_cast<uptr>(next);
        if (n <= f || n + 2 * sizeof(uptr) > stack_hi) break;
        addr = next[1];
        frame = next;
    }
    return addr;
}

uptr caller_ip_outside_lock_text(uptr addr) {
    // Our frame's saved pointer is our caller's frame, whose return address is `addr`'s.
    auto* mine = static_cast<const uptr*>(__builtin_frame_address(0));
    uptr lo = reinterpret_cast<uptr>(current_thread());
    return caller_ip_outside_lock_text_from(addr, reinterpret_cast<const uptr*>(mine[0]), lo, lo + kernel_stack_size);
}

}  // namespace kern
