#pragma once
// Idle CPUs with a stopped tick, as load balancing sees them (least form until scheduling
// domains exist: the set and its count are kept, there are no group counts to move).
#include "base/types.h"

namespace kern {

extern u32 tickless_cpu_mask;   // CPUs whose tick is stopped
extern s32 tickless_cpu_count;

// This CPU enters tickless idle.
void tickless_cpu_mark_idle();
// 1 when this CPU stops its tick (joins the set), 0 when it leaves idle (only 1 acts: the
// balancer's kick takes a CPU out of the set).
void tickless_balance_join(int stopped);
// Undoes a join for cpu.
void tickless_balance_leave(int cpu);

}  // namespace kern
