#pragma once
// Notifier chains: ordered lists of callbacks that the owner of an event calls with an event
// number and a data pointer. Higher priorities run first; equal priorities keep registration
// order. The verdicts and the walk itself are declared in base/sched_api.h.
//
// The kinds differ only in protection: atomic chains (any context; registration under a spin
// lock, removal waits for a grace period), blocking chains (callbacks may sleep; a
// reader/writer semaphore), raw chains (the caller serialises) and sleepable chains (walks in
// a sleepable read section, so callbacks may sleep without holding registration off).
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/waits/rwsem.h"
#include "sched/rcu/sleepable_rcu.h"

namespace kern {

struct notify_block {
    int (*callback)(notify_block* block, unsigned long event, void* data);
    notify_block* next;
    s32 priority;
};

struct notify_chain_atomic {
    spinlock lock;
    notify_block* first;
};
struct notify_chain_blocking {
    rw_semaphore_record rwsem;
    notify_block* first;
};
struct notify_chain_raw {
    notify_block* first;
};
struct notify_chain_sleepable {
    sleeping_mutex mutex;
    sleepable_rcu_record srcu;
    notify_block* first;
};

#define NOTIFY_CHAIN_ATOMIC_INIT(c_name) \
    ::kern::notify_chain_atomic { .lock = SPINLOCK_INIT(#c_name), .first = nullptr }
#define NOTIFY_CHAIN_BLOCKING_INIT(c_name) \
    ::kern::notify_chain_blocking { .rwsem = RW_SEMAPHORE_INIT((c_name).rwsem), .first = nullptr }
#define NOTIFY_CHAIN_RAW_INIT(c_name) ::kern::notify_chain_raw { .first = nullptr }

int notify_chain_atomic_add(notify_chain_atomic* chain, notify_block* block);
int notify_chain_atomic_remove(notify_chain_atomic* chain, notify_block* block);  // 0 or -2
// Walks: notifier_chain_call_atomic (&chain->first, ...) of base/sched_api.h.

int notify_chain_blocking_add(notify_chain_blocking* chain, notify_block* block);
int notify_chain_blocking_add_once(notify_chain_blocking* chain, notify_block* block);
int notify_chain_blocking_remove(notify_chain_blocking* chain, notify_block* block);
int notify_chain_blocking_run_n(notify_chain_blocking* chain, unsigned long event, void* data,
                                int nr_to_call, int* nr_calls);
inline int notify_chain_blocking_run(notify_chain_blocking* chain, unsigned long event, void* data) {
    return notify_chain_blocking_run_n(chain, event, data, -1, nullptr);
}

int notify_chain_raw_add(notify_chain_raw* chain, notify_block* block);
int notify_chain_raw_remove(notify_chain_raw* chain, notify_block* block);
int notify_chain_raw_run_n(notify_chain_raw* chain, unsigned long event, void* data, int nr_to_call,
                           int* nr_calls);
inline int notify_chain_raw_run(notify_chain_raw* chain, unsigned long event, void* data) {
    return notify_chain_raw_run_n(chain, event, data, -1, nullptr);
}

void notify_chain_sleepable_init(notify_chain_sleepable* chain);
int notify_chain_sleepable_add(notify_chain_sleepable* chain, notify_block* block);
int notify_chain_sleepable_remove(notify_chain_sleepable* chain, notify_block* block);
int notify_chain_sleepable_run_n(notify_chain_sleepable* chain, unsigned long event, void* data,
                                 int nr_to_call, int* nr_calls);
inline int notify_chain_sleepable_run(notify_chain_sleepable* chain, unsigned long event, void* data) {
    return notify_chain_sleepable_run_n(chain, event, data, -1, nullptr);
}

// The system's chain of fatal events.
extern notify_chain_atomic fatal_event_chain;
int fatal_chain_add(notify_block* block);
int fatal_chain_remove(notify_block* block);

// The chain a panic runs once, first thing after its message (event 0, data the message text),
// with interrupts off: its callbacks must neither sleep nor take locks the panicking CPU may hold.
extern notify_chain_atomic panic_event_chain;
int panic_chain_add(notify_block* block);
int panic_chain_remove(notify_block* block);

}  // namespace kern
