// The tick counter with a sequence word beside it: a 32-bit CPU reads the two halves of the
// count separately, so a reader retries until no advance ran during its read.
//
//   writer: seq even->odd (claims), count += n, seq odd->even
//   reader: s = seq (even), read count, seq still s?  else retry
#include "irq_time/tick.h"

#include "base/hw.h"

namespace kern {

volatile u64 tick_count = tick_count_start;

namespace {
u32 tick_sequence;
}

u64 tick_count_read() {
    for (;;) {
        u32 s = __atomic_load_n(&tick_sequence, __ATOMIC_ACQUIRE);
        if (s & 1) {
            cpu_relax();
            continue;
        }
        u64 v = tick_count;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&tick_sequence, __ATOMIC_RELAXED) == s) return v;
    }
}

void tick_count_advance(u32 n) {
    // Claiming the odd value also keeps two advancing CPUs apart.
    u32 s = __atomic_load_n(&tick_sequence, __ATOMIC_RELAXED);
    for (;;) {
        if (!(s & 1) && __atomic_compare_exchange_n(&tick_sequence, &s, s + 1, false, __ATOMIC_ACQUIRE,
                                                    __ATOMIC_RELAXED))
            break;
        cpu_relax();
        s = __atomic_load_n(&tick_sequence, __ATOMIC_RELAXED);
    }
    tick_count = tick_count + n;
    __atomic_store_n(&tick_sequence, s + 2, __ATOMIC_RELEASE);
}

}  // namespace kern
