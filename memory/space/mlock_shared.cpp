// Memory locked through shared memory: charged to the user that owns it, against the
// locked-memory limit of the task that locks it.
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/identity/per_user.h"
#include "core/process/resource_limit.h"
#include "memory/space/commit.h"
#include "memory/space/mlock.h"

namespace kern {

namespace {

spinlock locked_shared_memory_lock = SPINLOCK_INIT("locked_shared_memory");

s32 pages_of(s64 size) { return s32((u64(size) + 4095) >> 12); }

}  // namespace

int shared_memory_lock_charge(s64 size, per_user_record* user) {
    u32 limit = resource_limit_current(limit_memlock);
    s32 pages = pages_of(size);
    spinlock_guard g(&locked_shared_memory_lock);
    if (limit != limit_infinity && s64(pages) + user->locked_shared_pages > s64(limit >> 12) &&
        !capability_check(capability_ipc_lock))
        return 0;
    user_record_get(user);
    user->locked_shared_pages += pages;
    return 1;
}

void shared_memory_lock_uncharge(s64 size, per_user_record* user) {
    {
        spinlock_guard g(&locked_shared_memory_lock);
        user->locked_shared_pages -= pages_of(size);
    }
    user_record_put(user);
}

}  // namespace kern
