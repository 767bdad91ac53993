// The least CPU-time accounting and load averages: the tick calls them; until the scheduling
// policies count user and system time and keep the load averages they do nothing.
#include "sched/tick.h"

namespace kern {

void cpu_time_account_tick(task_record*, int) {}
void load_averages_update(u32) {}

}  // namespace kern
