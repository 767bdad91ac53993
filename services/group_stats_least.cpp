// Group statistics before the control-group code counts its tasks by state: no directory is
// one it can count.
#include "services/task_stats.h"

#include "base/types.h"

namespace kern {

int group_stats_build(group_stats_record*, direntry*) { return -einval; }

}  // namespace kern
