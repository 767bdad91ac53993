#pragma once
// Read-copy-update, the least form: readers mark their sections, and a deferred call runs once
// no section that could have seen the old data is still open. Until the full grace-period
// machinery exists, a global reader count stands in for it: callbacks queued while readers
// are inside run when the count next drops to zero (or at once when nobody reads).
#include "base/types.h"
#include "sched/rcu_head.h"

namespace kern {

void rcu_reader_enter();
void rcu_reader_exit();
// Runs func(head) after every read section open at the time of the call has ended.
void rcu_defer_call(rcu_callback_head* head, void (*func)(rcu_callback_head* head));
// Frees, after a grace period, the object whose callback head lies `offset` bytes into it
// (offset below 4096; 0 when the head starts the object), with the object allocator.
void rcu_defer_free(rcu_callback_head* head, u32 offset);
// Returns once every read section open at the time of the call has ended (sleeps or spins;
// not from interrupt context).
void rcu_wait_grace_period();
// A grace period of the scheduler flavour: every CPU has left any region with preemption or
// interrupts disabled that was open at the call. At once when one CPU is online.
void rcu_wait_grace_sched_flavour();
// The same, forced through the CPU stoppers; falls back to the normal wait when they stay busy.
void rcu_wait_grace_sched_expedited();
// Test switch: callbacks run at once and waits return at once (a grace period of nothing), so
// that a test can show it would catch readers seeing freed memory.
extern u8 rcu_test_no_grace_periods;
// Runs every queued callback whose readers are gone; returns how many ran.
u32 rcu_callbacks_run();
// The tick's look at this CPU's grace-period work (user_tick 1: it interrupted user mode).
void rcu_tick_check(int cpu, int user_tick);

}  // namespace kern
