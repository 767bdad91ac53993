// Least nice handling: the priority fields change, but a queued task is not re-weighed and
// no resource limit exists yet, so only the capability allows raising a priority. Replaced
// with the scheduling-policy calls.
#include "core/capability.h"
#include "sched/nice.h"

namespace kern {

bool task_may_set_nice(task_record*, int) { return capability_check(capability_sys_nice); }

void task_nice_set(task_record* t, long nice) {
    if (nice < nice_min || nice > nice_max) return;
    t->static_priority = int(nice) + 120;
    if (t->sched_policy == sched_policy_normal || t->sched_policy == sched_policy_batch ||
        t->sched_policy == sched_policy_idle)
        t->priority = t->normal_priority = t->static_priority;
    if (!t->queued) {  // a queued task keeps its weight: the least form does not re-queue
        t->fair.weight = nice_weight(int(nice));
        t->fair.weight_inverse = nice_weight_inverse(int(nice));
    }
}

}  // namespace kern
