// Least resource limits: one table for every task, with the boot task's values (unlimited but
// for the nice and real-time priority ceilings, 0). Replaced with the limits of the process
// signal record.
#include "core/resource_limits.h"

namespace kern {

u32 resource_limits_least[resource_limit_count] = {
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited,
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited,
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited,
    resource_unlimited, 0, 0, resource_unlimited};

u32 task_limit_current(const task_record*, int resource) {
    return resource >= 0 && resource < resource_limit_count ? resource_limits_least[resource] : resource_unlimited;
}

}  // namespace kern
