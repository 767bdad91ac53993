// The share estimator's decay: a closed period halves the global count at once and every
// local's count when it is next touched, by one halving per period it missed.
#include "memory/cache/share_estimator.h"

namespace kern {

namespace {

u32 shift_bounded(u32 shift) { return shift < 1 ? 1 : shift > 31 ? 31 : shift; }

void local_catch_up(const share_estimator* e, share_local* l) {
    u64 missed = e->periods - l->periods;
    l->recent = missed >= 64 ? 0 : l->recent >> missed;
    l->periods = e->periods;
}

}  // namespace

void share_estimator_init(share_estimator* e, u32 shift) {
    spinlock_init(&e->lock, "share_estimator");
    e->shift = shift_bounded(shift);
    e->in_period = 0;
    e->periods = 0;
    e->recent = 0;
}

void share_estimator_set_shift(share_estimator* e, u32 shift) {
    u32 flags = spinlock_acquire_irqsave(&e->lock);
    e->shift = shift_bounded(shift);
    // A shorter period that the open one already filled closes it now.
    if (e->in_period >= (1u << e->shift)) {
        e->in_period = 0;
        e->periods++;
        e->recent >>= 1;
    }
    spinlock_release_irqrestore(&e->lock, flags);
}

void share_estimator_count_capped(share_estimator* e, share_local* l, u32 max_fraction) {
    share_estimator_count_capped_n(e, l, max_fraction, 1);
}

void share_estimator_count_capped_n(share_estimator* e, share_local* l, u32 max_fraction, u32 n) {
    u32 flags = spinlock_acquire_irqsave(&e->lock);
    for (u32 i = 0; i < n; ++i) {
        local_catch_up(e, l);
        // Over its cap the source is not counted: its share cannot grow past the cap.
        if (max_fraction < 128 && l->recent * 128 > u64(max_fraction) * e->recent)
            break;
        l->recent++;
        e->recent++;
        if (++e->in_period >= (1u << e->shift)) {
            e->in_period = 0;
            e->periods++;
            e->recent >>= 1;
        }
    }
    spinlock_release_irqrestore(&e->lock, flags);
}

void share_estimator_fraction(share_estimator* e, share_local* l, u64* numerator, u64* denominator) {
    u32 flags = spinlock_acquire_irqsave(&e->lock);
    local_catch_up(e, l);
    *numerator = e->recent ? l->recent : 0;
    *denominator = e->recent ? e->recent : 1;
    if (*numerator > *denominator)  // rounding of the halvings: a share is at most the whole
        *numerator = *denominator;
    spinlock_release_irqrestore(&e->lock, flags);
}

}  // namespace kern
