// Fault-safe kernel access: the user-copy routines already turn a fault into a short copy
// through their fix-ups; lifting the address limit lets them reach kernel addresses, and
// page faults stay off (preemption counted) so that a miss is never serviced as a user fault.
#include "memory/cache/fault_safe_access.h"

#include "base/preempt.h"
#include "base/user_copy.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// The address limit lifted and page-fault servicing off for the guard's life.
class fault_safe_guard {
public:
    fault_safe_guard() : saved_(current_thread()->user_address_limit) {
        current_thread()->user_address_limit = 0xffffffff;
        preempt_disable();
    }
    ~fault_safe_guard() {
        preempt_enable();
        current_thread()->user_address_limit = saved_;
    }
    fault_safe_guard(const fault_safe_guard&) = delete;
    fault_safe_guard& operator=(const fault_safe_guard&) = delete;

private:
    u32 saved_;
};

}  // namespace

long fault_safe_kernel_read(void* destination, const void* source, u32 bytes) {
    fault_safe_guard g;
    return copy_from_user_space_nocheck(destination, source, bytes) ? -efault : 0;
}

long fault_safe_kernel_write(void* destination, const void* source, u32 bytes) {
    fault_safe_guard g;
    return copy_to_user_space_nocheck(destination, source, bytes) ? -efault : 0;
}

}  // namespace kern
