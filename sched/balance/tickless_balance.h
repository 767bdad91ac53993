#pragma once
// Idle CPUs with a stopped tick, as load balancing sees them: the set, its count, and each
// CPU's place in the busy counts of its groups. One idle CPU balances for all of them when a
// busy CPU's tick kicks it.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

extern u32 tickless_cpu_mask;   // CPUs whose tick is stopped
extern s32 tickless_cpu_count;
extern u32 tickless_next_balance;   // tick of the next balance on their behalf
extern u32 tickless_kicks_sent[max_cpus];   // reschedule interrupts sent to ask for a balance

// This CPU enters tickless idle.
void tickless_cpu_mark_idle();
// 1 when this CPU stops its tick (joins the set), 0 when it leaves idle (only 1 acts: the
// balancer's kick takes a CPU out of the set).
void tickless_balance_join(int stopped);
// Undoes a join for cpu.
void tickless_balance_leave(int cpu);

}  // namespace kern
