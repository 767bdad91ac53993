// System identity: the identity calls, the host and domain names, and the older release
// reported to programs that ask for it.
#include "core/identity/host_identity.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/identity_init.h"
#include "core/kernel/name_change_poll.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/process/task_record.h"

namespace kern {

host_identity_namespace initial_host_identity;
rw_semaphore_record host_identity_rwsem = RW_SEMAPHORE_INIT(host_identity_rwsem);

namespace {

// What a program that asks for the older release sees before the rest of the real text.
constexpr const char older_release_prefix[] = "0.9.44";

host_identity_namespace* host_ns() { return current_task()->namespaces->host_ns; }

struct identity_read_guard {
    identity_read_guard() { rw_sem_read(&host_identity_rwsem); }
    ~identity_read_guard() { rw_sem_release_read(&host_identity_rwsem); }
};

// The real release text after its version numbers: from the third dot, or from the first
// character that is neither a digit nor a dot.
const char* release_rest(const char* release) {
    int dots = 0;
    for (const char* p = release;; p++) {
        if (*p == '.' && ++dots == 3) return p;
        if (*p != '.' && !is_digit(*p)) return p;
    }
}

int set_name(char* field, int which, const char* user_text, int length) {
    if (!capability_check_in_ns(host_ns()->user_ns, capability_sys_admin)) return -eperm;
    if (u32(length) > host_identity_field - 1) return -einval;
    char copy[host_identity_field];
    if (copy_from_user_space(copy, user_text, u32(length))) return -efault;
    rw_sem_write(&host_identity_rwsem);
    memcpy(field, copy, u32(length));
    memset(field + length, 0, host_identity_field - u32(length));
    rw_sem_release_write(&host_identity_rwsem);
    name_change_poll_notify(which);
    return 0;
}

}  // namespace

void host_identity_init() {
    host_identity_namespace& ns = initial_host_identity;
    ns = {};
    ns.ref_count = 1;
    ns.user_ns = &initial_user_namespace;
    strlcpy(ns.name.system_name, "kern", host_identity_field);
    strlcpy(ns.name.node_name, "(none)", host_identity_field);
    strlcpy(ns.name.release, "0.1.0", host_identity_field);
    strlcpy(ns.name.version, "#1 SMP", host_identity_field);
    strlcpy(ns.name.machine, "i686", host_identity_field);
    strlcpy(ns.name.domain_name, "(none)", host_identity_field);
}

int release_override_text(char* user_destination, u32 length) {
    if (!(current_task()->personality & personality_older_release)) return 0;
    char text[host_identity_field];
    u32 size = length < 1 ? 1 : length > host_identity_field ? host_identity_field : length;
    {
        identity_read_guard guard;
        snprintf(text, size, "%s%s", older_release_prefix, release_rest(host_ns()->name.release));
    }
    return copy_to_user_space(user_destination, text, u32(strlen(text)) + 1) ? -efault : 0;
}

int uname_call(host_identity_record* user_record) {
    host_identity_record copy;
    {
        identity_read_guard guard;
        copy = host_ns()->name;
    }
    if (copy_to_user_space(user_record, &copy, sizeof copy)) return -efault;
    return release_override_text(user_record->release, host_identity_field);
}

int uname_old_call(void* user_record) {
    host_identity_record copy;
    {
        identity_read_guard guard;
        copy = host_ns()->name;
    }
    if (copy_to_user_space(user_record, &copy, offsetof(host_identity_record, domain_name))) return -efault;
    return release_override_text(static_cast<char*>(user_record) + offsetof(host_identity_record, release),
                                 host_identity_field);
}

int uname_oldest_call(host_identity_oldest_record* user_record) {
    host_identity_oldest_record copy = {};
    {
        identity_read_guard guard;
        const host_identity_record& n = host_ns()->name;
        const char* from[] = {n.system_name, n.node_name, n.release, n.version, n.machine};
        char* to[] = {copy.system_name, copy.node_name, copy.release, copy.version, copy.machine};
        for (int i = 0; i < 5; i++) {
            memcpy(to[i], from[i], host_identity_oldest_field - 1);
            to[i][host_identity_oldest_field - 1] = 0;
        }
    }
    if (copy_to_user_space(user_record, &copy, sizeof copy)) return -efault;
    return release_override_text(user_record->release, host_identity_oldest_field);
}

int set_host_name_call(const char* user_text, int length) {
    return set_name(host_ns()->name.node_name, name_change_host, user_text, length);
}

int set_domain_name_call(const char* user_text, int length) {
    return set_name(host_ns()->name.domain_name, name_change_domain, user_text, length);
}

int get_host_name_call(char* user_buffer, int length) {
    if (length < 0) return -einval;
    char copy[host_identity_field];
    u32 n;
    {
        identity_read_guard guard;
        memcpy(copy, host_ns()->name.node_name, sizeof copy);
        n = u32(strnlen(copy, sizeof copy - 1)) + 1;
    }
    if (n > u32(length)) n = u32(length);
    return copy_to_user_space(user_buffer, copy, n) ? -efault : 0;
}

}  // namespace kern
