// The two system-wide limits on the capabilities of helper programs, as tunables: each reads
// as its two words (low first) and can only be narrowed by a write, never widened.
#include "core/identity/capability.h"
#include "core/kernel/setting.h"
#include "core/kernel/user_helper.h"

namespace kern {

constinit spinlock user_helper_caps_lock = SPINLOCK_INIT("user_helper_caps");

int user_helper_caps_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    if (write && (!capability_check(capability_setpcap) || !capability_check(capability_sys_module))) return -eperm;
    capability_set* limit;
    switch (uptr(entry->data)) {
    case user_helper_caps_bounding: limit = &user_helper_bounding_limit; break;
    case user_helper_caps_inheritable: limit = &user_helper_inheritable_limit; break;
    default: return -einval;
    }
    u32 words[2];
    spinlock_acquire(&user_helper_caps_lock);
    words[0] = limit->word[0];
    words[1] = limit->word[1];
    spinlock_release(&user_helper_caps_lock);
    tunable_entry local = *entry;
    local.data = words;
    local.max_length = sizeof words;
    int err = setting_ulong_vector_minmax(&local, write, buffer, length, position);
    if (err < 0) return err;
    if (write) {
        spinlock_acquire(&user_helper_caps_lock);
        limit->word[0] &= words[0];
        limit->word[1] &= words[1];
        spinlock_release(&user_helper_caps_lock);
    }
    return 0;
}

}  // namespace kern
