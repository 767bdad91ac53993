#pragma once
// Sleepable read-copy-update: readers may sleep inside their sections. Each user owns a record
// and its grace periods wait only for that record's readers. Writers wait synchronously; there
// are no callbacks.
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct sleepable_rcu_counters {
    s32 c[2];
};

struct sleepable_rcu_record {
    u32 completed;                        // bit 0 picks the counter new readers use
    sleepable_rcu_counters* per_cpu;      // one pair per CPU (a per-CPU area)
    sleeping_mutex mutex;                 // serialises grace periods
};

int sleepable_rcu_init(sleepable_rcu_record* r);  // 0 or -12
void sleepable_rcu_destroy(sleepable_rcu_record* r);
int sleepable_rcu_reader_enter(sleepable_rcu_record* r);  // the index to pass to exit
void sleepable_rcu_reader_exit(sleepable_rcu_record* r, int index);
void sleepable_rcu_wait(sleepable_rcu_record* r);
void sleepable_rcu_wait_fast(sleepable_rcu_record* r);
u32 sleepable_rcu_completed(const sleepable_rcu_record* r);
s32 sleepable_rcu_readers(const sleepable_rcu_record* r, int index);

}  // namespace kern
