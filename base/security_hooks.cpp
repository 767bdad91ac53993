// The capability policy and the services that keep nothing.
#include "base/security_hooks.h"
#include "base/vfs_security_hooks.h"

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/process_control.h"

namespace kern {

namespace {

// Union of two capability sets. Capability 32 is bit 0 of word[1], so both words take part.
capability_set cap_or(const capability_set& a, const capability_set& b) {
    return {{a.word[0] | b.word[0], a.word[1] | b.word[1]}};
}

// True when none of the three ids is 0: the ids 0, 1000, 1000 give false.
bool all_nonzero(u32 a, u32 b, u32 c) { return a && b && c; }

}  // namespace

// Tests the effective set, so a capability that is merely permitted gives -eperm. The last
// argument is ignored, and callers below pass a null ns, so ns must not be dereferenced here.
int security_capable(const credentials* c, const user_namespace* ns, int cap, bool) {
    // Every user namespace is the initial one here.
    (void)ns;
    return capability_set_has(c->cap_effective, cap) ? 0 : -eperm;
}

int security_capget(task_record* task, capability_set* effective, capability_set* inheritable,
                    capability_set* permitted) {
    const credentials* c = task->real_credentials;
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    return 0;
}

int security_capset(credentials* fresh, const credentials* old, const capability_set* effective,
                    const capability_set* inheritable, const capability_set* permitted) {
    // New inheritable bits may come from the old permitted set, and the next check holds them to
    // the bounding set too. A bit that was already inheritable passes both, even after it has left
    // the bounding set.
    if (!capability_subset(*inheritable, cap_or(old->cap_inheritable, old->cap_permitted))) return -eperm;
    if (!capability_subset(*inheritable, cap_or(old->cap_inheritable, old->cap_bounding))) return -eperm;
    if (!capability_subset(*permitted, old->cap_permitted)) return -eperm;
    // Measured against the new permitted set, not the old one, so dropping a permitted bit means
    // dropping it from effective in the same call.
    if (!capability_subset(*effective, *permitted)) return -eperm;
    // Stored after the four checks have passed, so a refusal leaves fresh as it was.
    fresh->cap_effective = *effective;
    fresh->cap_inheritable = *inheritable;
    fresh->cap_permitted = *permitted;
    return 0;
}

// Expects fresh to hold the new ids already, since it decides by comparing them with those in old.
// It edits just the capability sets of fresh.
int security_id_change(credentials* fresh, const credentials* old, int kind) {
    switch (kind) {
    case id_change_setuid:
    case id_change_setreuid:
    case id_change_setresuid:
        // Every user id leaving 0 gives up the privileges, unless asked to keep them.
        if (!all_nonzero(old->real_uid, old->effective_uid, old->saved_uid) &&
            all_nonzero(fresh->real_uid, fresh->effective_uid, fresh->saved_uid) &&
            !(fresh->secure_bits & secure_keep_capabilities)) {
            fresh->cap_permitted = {};
            fresh->cap_effective = {};
        }
        // Follows the effective id even when capabilities are kept: going from 0, 0, 0 to 0, 1000,
        // 0 empties effective but leaves permitted. On the way back to 0 the next line refills
        // effective from permitted.
        if (old->effective_uid == 0 && fresh->effective_uid != 0) fresh->cap_effective = {};
        if (old->effective_uid != 0 && fresh->effective_uid == 0) fresh->cap_effective = fresh->cap_permitted;
        return 0;
    case id_change_setfsuid:
        // The file-system id moves just the file capabilities of the effective set. Permitted is
        // not touched, so a return to 0 restores those still permitted.
        if (old->fs_uid == 0 && fresh->fs_uid != 0) {
            fresh->cap_effective.word[0] &= ~fs_capability_word0;
            fresh->cap_effective.word[1] &= ~fs_capability_word1;
        } else if (old->fs_uid != 0 && fresh->fs_uid == 0) {
            fresh->cap_effective.word[0] |= fresh->cap_permitted.word[0] & fs_capability_word0;
            fresh->cap_effective.word[1] |= fresh->cap_permitted.word[1] & fs_capability_word1;
        }
        return 0;
    default:
        return -einval;
    }
}

int security_task_nice(task_record*, int) { return 0; }
int security_task_setscheduler(task_record*) { return 0; }
int security_task_getscheduler(task_record*) { return 0; }
int security_task_create(u32) { return 0; }
int security_task_setrlimit(task_record*, u32, u32, u32) { return 0; }
namespace {

// Secure bits: the three flags sit at the even positions 0, 2 and 4, each with its lock bit
// just above it.
constexpr u32 secure_flag_bits = 0x15, secure_lock_bits = 0x2a;

// Edits a fresh copy and commits it, so the running credentials are not changed in place. The edit
// is a plain function pointer: the lambdas below cannot capture, and their value travels in arg.
int creds_change(void (*edit)(credentials*, u32), u32 arg) {
    credentials* fresh = creds_prepare();
    if (!fresh) return -enomem;
    edit(fresh, arg);
    return creds_commit(fresh);
}

}  // namespace

int security_task_prctl(int option, u32 a2, u32, u32, u32) {
    if (option != pctl_get_keep_caps && option != pctl_set_keep_caps && option != pctl_read_bounding &&
        option != pctl_drop_bounding && option != pctl_get_secure_bits && option != pctl_set_secure_bits)
        return -enosys;
    const credentials* c = current_creds();
    switch (option) {
    case pctl_get_keep_caps:
        return (c->secure_bits & secure_keep_capabilities) ? 1 : 0;
    case pctl_set_keep_caps:
        if (a2 > 1) return -einval;
        if (c->secure_bits & (secure_keep_capabilities << 1)) return -eperm;  // locked
        return creds_change([](credentials* n, u32 on) {
            n->secure_bits = on ? n->secure_bits | secure_keep_capabilities : n->secure_bits & ~secure_keep_capabilities;
        }, a2);
    case pctl_read_bounding:
        if (a2 > u32(capability_max)) return -einval;
        return capability_set_has(c->cap_bounding, int(a2)) ? 1 : 0;
    case pctl_drop_bounding:
        if (a2 > u32(capability_max)) return -einval;
        if (security_capable(c, nullptr, capability_setpcap, false)) return -eperm;
        // The upper bits of the number pick the word and the low five the bit: capability 33
        // clears bit 1 of word[1]. The permitted and effective sets are not edited here.
        return creds_change([](credentials* n, u32 cap) { n->cap_bounding.word[cap >> 5] &= ~(1u << (cap & 31)); }, a2);
    case pctl_get_secure_bits:
        return int(c->secure_bits);
    case pctl_set_secure_bits: {
        // With old at 0x30, flag 4 is set and locked. Asking for 0x20 fails the first test because
        // it clears the locked flag, 0x10 fails the second because it drops the lock, and 0x70
        // fails the third for the unknown bit 0x40.
        u32 old = c->secure_bits;
        // A locked flag keeps its value, a lock stays set, no unknown bit, and the caller may
        // set capabilities.
        if ((((old & secure_lock_bits) >> 1) & (old ^ a2)) || (old & secure_lock_bits & ~a2) ||
            (a2 & ~(secure_flag_bits | secure_lock_bits)) || security_capable(c, nullptr, capability_setpcap, false))
            return -eperm;
        return creds_change([](credentials* n, u32 bits) { n->secure_bits = bits; }, a2);
    }
    default:
        return -enosys;
    }
}
int security_task_wait(task_record*) { return 0; }
int security_module_request(const char*) { return 0; }
int security_task_kill(task_record*, signal_info_record*, int, u32) { return 0; }
void security_task_free(task_record*) {}
int security_setpgid(task_record*, s32) { return 0; }
int security_getpgid(task_record*) { return 0; }
int security_getsid(task_record*) { return 0; }

int security_cred_prepare(credentials*, const credentials*, u32) { return 0; }
void security_cred_free(credentials* c) { c->security = nullptr; }
int security_cred_alloc_blank(credentials*, u32) { return 0; }
int security_kernel_act_as(credentials*, u32) { return 0; }
// No security module names contexts here.
int security_context_to_id(const char*, u32*) { return -eopnotsupp; }

void key_fs_uid_changed(task_record*) {}
void key_fs_gid_changed(task_record*) {}
int key_thread_keyring_install(credentials*) { return 0; }

void process_event_id(task_record*, u32) {}
void process_event_session_new(task_record*) {}
int security_trace_access_check(task_record*, u32) { return 0; }
int security_trace_me(task_record*) { return 0; }
void process_event_trace(task_record*, int) {}

void terminal_detach_current() {}

const file_control_hooks_record* file_control_hooks = nullptr;

namespace {

bool security_name(const char* name) {
    static const char prefix[] = "security.";
    // The array is 10 bytes with its final zero, so the loop compares 9 characters. A shorter name
    // such as "security" stops at its own zero byte, which differs from the dot, and is not read
    // past its end.
    for (u32 i = 0; i + 1 < sizeof prefix; i++)
        if (name[i] != prefix[i]) return false;
    return true;
}

}  // namespace

int sechook_inode_setxattr(direntry*, const char* name, const void*, u32, int) {
    // Names outside the prefix get 0 without a capability check.
    return security_name(name) && !capability_check(capability_sys_admin) ? -eperm : 0;
}

int sechook_inode_removexattr(direntry*, const char* name) {
    return security_name(name) && !capability_check(capability_sys_admin) ? -eperm : 0;
}

}  // namespace kern
