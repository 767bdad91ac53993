// Another task's address space, for reading or writing its memory. The credential-change mutex
// keeps an exec from changing the owner's ids between the check and the use.
#include "core/process/task_access.h"

#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/process/task_address_space.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "core/signals/trace_access.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"

namespace kern {

address_space_record* task_address_space_for_access(task_record* task, u32 mode) {
    process_signal_record* sig = task->signal_record;
    if (!sig) return nullptr;
    if (int err = mutex_acquire_killable(&sig->creds_change_mutex)) return err_ptr<address_space_record>(err);
    address_space_record* space = task_address_space_get(task);
    if (space && space != current_task()->own_address_space) {
        int refused;
        {
            spinlock_irqsave_guard g(&task->task_pointer_lock);
            refused = trace_access_check(task, mode);
        }
        if (refused && !capability_check(capability_sys_resource)) {
            address_space_put(space);
            space = err_ptr<address_space_record>(-eacces);
        }
    }
    mutex_release(&sig->creds_change_mutex);
    return space;
}

}  // namespace kern
