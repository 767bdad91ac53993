// The host build's user-word atomics: plain atomics on test memory, faulting where the test
// says so.
#include "base/host/user_fault.h"
#include "base/user_atomic.h"

namespace kern {

bool (*host_user_fault)(const void* addr) = nullptr;

extern "C" {

int user_cmpxchg_4_raw(u32* addr, u32* expected_io, u32 desired) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    __atomic_compare_exchange_n(addr, expected_io, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return 0;
}

int user_xchg_4_raw(u32* addr, u32* value_io) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    *value_io = __atomic_exchange_n(addr, *value_io, __ATOMIC_SEQ_CST);
    return 0;
}

int user_xadd_4_raw(u32* addr, u32* value_io) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    *value_io = __atomic_fetch_add(addr, *value_io, __ATOMIC_SEQ_CST);
    return 0;
}

}  // extern "C"

}  // namespace kern
