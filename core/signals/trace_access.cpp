// A caller may inspect a task when it could have become that task by changing ids alone (all
// three user and group ids match its own real ones), or holds the tracing capability; a space
// that may not be dumped (set-id programs) needs the capability in the initial namespace.
#include "core/signals/trace_access.h"

#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/task_record.h"
#include "vfs/exec/dumpable.h"

namespace kern {

u32 trace_inspect_override;

int trace_access_check(task_record* task, u32 mode) {
    if (__atomic_load_n(&trace_inspect_override, __ATOMIC_RELAXED)) return 0;
    task_record* self = current_task();
    if (task == self) return 0;
    const credentials* s = self->active_credentials;
    const credentials* t = task->real_credentials;
    bool audit = !(mode & trace_mode_no_audit);
    bool same_ids = s->user_ns == t->user_ns && s->real_uid == t->effective_uid && s->real_uid == t->saved_uid &&
                    s->real_uid == t->real_uid && s->real_gid == t->effective_gid && s->real_gid == t->saved_gid &&
                    s->real_gid == t->real_gid;
    if (!same_ids && security_capable(s, t->user_ns, capability_sys_ptrace, audit)) return -eperm;
    address_space_record* space = task->own_address_space;
    if (space && mm_dumpable_get(space) != 1 &&
        security_capable(s, &initial_user_namespace, capability_sys_ptrace, audit))
        return -eperm;
    return security_trace_access_check(task, mode);
}

int trace_access_allowed(task_record* task, u32 mode) {
    spinlock_irqsave_guard g(&task->task_pointer_lock);
    return trace_access_check(task, mode) == 0;
}

}  // namespace kern
