// Least form until control groups carry a freezer: no group is ever freezing.
#include "services/group_freezer.h"

namespace kern {

bool freezer_task_in_freezing_group(task_record*) { return false; }

}  // namespace kern
