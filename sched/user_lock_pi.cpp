// Priority-inheriting user-lock commands.
#include "sched/user_lock_pi.h"

namespace kern {

// The three commands ignore their arguments and return -enosys, so no lock word is read or
// changed.
long user_lock_pi_lock(u32*, u32, const s64*, bool) { return -enosys; }
long user_lock_pi_unlock(u32*, u32) { return -enosys; }
long user_lock_wait_requeue_pi(u32*, u32, u32, const s64*, u32*) { return -enosys; }
void user_lock_exit_pi_states(task_record*) {}

}  // namespace kern
