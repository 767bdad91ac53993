#pragma once
// An idle CPU is in no read-side section: read-copy-update need not wait for it while it sleeps.
// The idle loop brackets each sleep with these (interrupts are saved and disabled inside).
namespace kern {

void rcu_idle_begin();
void rcu_idle_leave();

}  // namespace kern
