// The least read-copy-update keeps no per-CPU state: idle periods need no marking.
#include "sched/rcu_idle.h"

namespace kern {

void rcu_idle_begin() {}
void rcu_idle_leave() {}

}  // namespace kern
