#pragma once
// An idle CPU is in no read-side section: read-copy-update need not wait for it while it sleeps
// (least forms in sched/rcu_idle_least.cpp until grace periods track CPUs).
namespace kern {

void rcu_idle_begin();
void rcu_idle_leave();

}  // namespace kern
