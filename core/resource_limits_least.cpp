// Least resource limits: one table for every task, unlimited. Replaced with the limits of
// the process signal record.
#include "core/resource_limits.h"

namespace kern {

u32 resource_limits_least[resource_limit_count] = {
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited,
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited,
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited,
    resource_unlimited, resource_unlimited, resource_unlimited, resource_unlimited};

u32 task_limit_current(const task_record*, int resource) {
    return resource >= 0 && resource < resource_limit_count ? resource_limits_least[resource] : resource_unlimited;
}

}  // namespace kern
