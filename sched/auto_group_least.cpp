// Least automatic groups: group scheduling is not built, so a new session stays in the one
// root group. Replaced with automatic groups.
#include "sched/auto_group.h"

namespace kern {

void auto_group_create_and_join(task_record*) {}

}  // namespace kern
