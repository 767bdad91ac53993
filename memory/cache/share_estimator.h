#pragma once
// Shares of recent events: each local counter's part of the events counted through one global
// estimator, with older events weighing less. Every 2^shift events close a period, and each
// closed period halves every count, so a source that stops counting fades out over a few
// periods. Locals catch up with the periods they missed when next touched.
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct share_estimator {
    spinlock lock;
    u32 shift;          // a period is 2^shift events
    u32 in_period;      // events counted in the open period
    u64 periods;        // periods closed so far
    u64 recent;         // the decayed count of every event
};

struct share_local {
    u64 recent;         // the decayed count of this source's events
    u64 periods;        // the estimator's periods when last brought up to date
};

void share_estimator_init(share_estimator* e, u32 shift);
// Shifts are held in 1..31: a period is never a single event nor beyond the counters.
void share_estimator_set_shift(share_estimator* e, u32 shift);
// Counts one event for the local unless its share already exceeds max_fraction / 128.
void share_estimator_count_capped(share_estimator* e, share_local* l, u32 max_fraction);
// n such events under one hold of the lock, each judged against the cap as it comes.
void share_estimator_count_capped_n(share_estimator* e, share_local* l, u32 max_fraction, u32 n);
// The local's share of the recent events as numerator / denominator (0 / 1 with none yet).
void share_estimator_fraction(share_estimator* e, share_local* l, u64* numerator, u64* denominator);

}  // namespace kern
