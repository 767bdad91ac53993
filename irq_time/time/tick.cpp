// The tick counter and its sequence lock.
#include "irq_time/time/tick.h"

#include "base/hw.h"
#include "irq_time/time/seq_count.h"

namespace kern {

// Writers hold the spinlock with interrupts off while they move the sequence; readers take no lock
// and repeat until the sequence shows no write overlapped their read.
volatile u64 tick_count = tick_count_start;
tick_seq_lock_record tick_seq_lock = {0, SPINLOCK_INIT("tick_seq_lock")};

u32 tick_seq_write_lock() {
    u32 f = spinlock_acquire_irqsave(&tick_seq_lock.lock);
    seq_write_begin(&tick_seq_lock.sequence);
    return f;
}

void tick_seq_write_unlock(u32 flags) {
    // The sequence closes before the lock opens; otherwise the next writer could begin its own
    // change inside this one.
    seq_write_end(&tick_seq_lock.sequence);
    spinlock_release_irqrestore(&tick_seq_lock.lock, flags);
}

u32 tick_seq_read_begin() { return seq_read_begin(&tick_seq_lock.sequence); }
bool tick_seq_read_retry(u32 s) { return seq_read_retry(&tick_seq_lock.sequence, s); }

u64 tick_count_read() {
    for (;;) {
        u32 s = tick_seq_read_begin();
        u64 v = tick_count;
        if (!tick_seq_read_retry(s)) return v;
    }
}

void tick_count_advance(u32 n) {
    u32 f = tick_seq_write_lock();
    tick_count = tick_count + n;
    tick_seq_write_unlock(f);
}

}  // namespace kern
