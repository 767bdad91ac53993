// Capability tests and the capability get and set calls.
#include "core/identity/capability.h"

#include "base/log.h"
#include "base/security_hooks.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

// The cast to u32 lets one comparison reject both ends: -1 becomes 0xffffffff, which is above 36
// just as 37 is.
void capability_number_check(int capability) {
    if (kern_unlikely(u32(capability) > u32(capability_max))) {
        log_printf(KERN_ERR "capability test of invalid capability %d\n", capability);
        __builtin_trap();
    }
}

// Judges the task's real credentials, not the active ones that capability_check_in_ns uses. The
// pointer is loaded and used inside one reader section, so credentials replaced meanwhile are not
// freed under the test.
bool task_test(task_record* task, const user_namespace* ns, int capability, bool audit) {
    capability_number_check(capability);
    rcu_reader_enter();
    bool ok = security_capable(task->real_credentials, ns, capability, audit) == 0;
    rcu_reader_exit();
    return ok;
}

// Set once by capability_version_check and not cleared here, so each old header version is logged
// only for its first user.
u8 warned_v1, warned_v2;

// The running thread's own id, as it sees it.
s32 own_thread_number() { return task_number_ns(current_task(), id_link_task, nullptr); }

}  // namespace

bool capability_check_in_ns(const user_namespace* ns, int capability) {
    capability_number_check(capability);
    task_record* t = current_task();
    if (security_capable(t->active_credentials, ns, capability, true) != 0) return false;
    // Reached only after the test succeeds, so a refused test leaves the flag alone. The OR is
    // atomic so that concurrent changes to other bits of the word are not lost.
    __atomic_fetch_or(&t->task_flags, task_flag_used_privilege, __ATOMIC_RELAXED);
    return true;
}

bool capability_check(int capability) { return capability_check_in_ns(&initial_user_namespace, capability); }

bool capability_check_own_ns(int capability) {
    return capability_check_in_ns(current_creds()->user_ns, capability);
}

bool task_capability_test(task_record* task, const user_namespace* ns, int capability) {
    return task_test(task, ns, capability, true);
}
bool task_capability_test_init_ns(task_record* task, int capability) {
    return task_test(task, &initial_user_namespace, capability, true);
}
bool task_capability_test_quiet(task_record* task, const user_namespace* ns, int capability) {
    return task_test(task, ns, capability, false);
}
bool task_capability_test_quiet_init_ns(task_record* task, int capability) {
    return task_test(task, &initial_user_namespace, capability, false);
}

// Returns 0 with the word count per set in *words, or an error with *words untouched. An unknown
// version gets -einval after version 3 is written back to the header.
int capability_version_check(capability_user_header* user_header, int* words) {
    u32 version;
    if (user_read_4(&user_header->version, &version)) return -efault;
    switch (version) {
    case capability_version_1:
        // The exchange returns the old value, so of two tasks racing here only one sees 0 and
        // logs.
        if (!__atomic_exchange_n(&warned_v1, u8(1), __ATOMIC_RELAXED))
            log_printf(KERN_INFO "capabilities: '%s' uses the old one-word capability sets\n",
                       current_task()->command_name);
        *words = 1;
        return 0;
    case capability_version_2:
        if (!__atomic_exchange_n(&warned_v2, u8(1), __ATOMIC_RELAXED))
            log_printf(KERN_INFO "capabilities: '%s' uses a deprecated capability header version\n",
                       current_task()->command_name);
        *words = 2;
        return 0;
    case capability_version_3:
        *words = 2;
        return 0;
    default:
        // Answered, never trusted: tell the caller the version we speak.
        if (user_write_4(&user_header->version, capability_version_3)) return -efault;
        return -einval;
    }
}

int capability_get_call(capability_user_header* user_header, capability_user_data* user_data) {
    int words = 0;
    int r = capability_version_check(user_header, &words);
    // With no data buffer, an unknown version is a successful probe: the caller gets 0 and finds
    // version 3 in its header. An unreadable or unwritable header still gives -efault.
    if (r) return r == -einval && !user_data ? 0 : r;
    if (!user_data) return 0;
    u32 pid;
    if (user_read_4(&user_header->pid, &pid)) return -efault;
    if (s32(pid) < 0) return -einval;

    capability_set eff, inh, perm;
    if (pid == 0 || s32(pid) == own_thread_number()) {
        r = security_capget(current_task(), &eff, &inh, &perm);
    } else {
        // The lookup and the use of t share one reader section, since t may go away once it ends.
        // The sets land in locals, so the copy to user space, which may fault, happens outside it.
        rcu_reader_enter();
        task_record* t = task_by_number(s32(pid));
        r = t ? security_capget(t, &eff, &inh, &perm) : -esrch;
        rcu_reader_exit();
    }
    if (r) return r;
    capability_user_data out[2];
    // Fields go out as effective, permitted, inheritable, unlike the order of the locals. Version
    // 1 fills one 12-byte element and drops the upper word; the others fill two, 24 bytes.
    for (int i = 0; i < words; i++) out[i] = {eff.word[i], perm.word[i], inh.word[i]};
    return copy_to_user_space(user_data, out, u32(words) * sizeof(capability_user_data)) ? -efault : 0;
}

int capability_set_call(capability_user_header* user_header, const capability_user_data* user_data) {
    int words = 0;
    int r = capability_version_check(user_header, &words);
    if (r) return r;
    u32 pid;
    if (user_read_4(&user_header->pid, &pid)) return -efault;
    // Only the caller's own sets can be changed. A negative pid also ends here with -eperm, where
    // the get call answers -einval.
    if (pid != 0 && s32(pid) != own_thread_number()) return -eperm;
    capability_user_data in[2] = {};
    if (u32(words) * sizeof(capability_user_data) > sizeof in) return -efault;
    if (copy_from_user_space(in, user_data, u32(words) * sizeof(capability_user_data))) return -efault;
    // Zeroed because a version 1 caller supplies only word 0; its upper words are then requested
    // as empty instead of holding stack contents.
    capability_set eff{}, inh{}, perm{};
    for (int i = 0; i < words; i++) {
        eff.word[i] = in[i].effective;
        perm.word[i] = in[i].permitted;
        inh.word[i] = in[i].inheritable;
    }
    // From here each path must hand c to creds_commit or creds_abort. The running task keeps its
    // present credentials until the commit, so a refused request changes nothing.
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    r = security_capset(c, current_creds(), &eff, &inh, &perm);
    if (r) {
        creds_abort(c);
        return r;
    }
    return creds_commit(c);
}

}  // namespace kern
