// The host-identity tunables: the system name, release, version, host name and domain name
// of the opening task's own host-identity namespace. Each entry names a field of the initial
// namespace's record; a call moves that pointer to the same field of the caller's record.
// Pollers of the host-name and domain-name files are told of every change.
#include "base/sched_api.h"
#include "core/identity/capability.h"
#include "core/identity/host_identity.h"
#include "core/identity/namespace_set.h"
#include "core/kernel/name_change_poll.h"
#include "core/kernel/setting.h"
#include "core/process/task_record.h"
#include "pseudofs/tunables.h"

namespace kern {

namespace {

tunable_poll host_name_poll = {0, WAIT_HEAD_INIT(host_name_poll.wait)};
tunable_poll domain_name_poll = {0, WAIT_HEAD_INIT(domain_name_poll.wait)};

host_identity_namespace* caller_ns() {
    task_record* t = current_task();
    return t->namespaces && t->namespaces->host_ns ? t->namespaces->host_ns : &initial_host_identity;
}

}  // namespace

int hostname_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    host_identity_namespace* ns = caller_ns();
    // The same field of the caller's record.
    tunable_entry copy = *e;
    copy.data = reinterpret_cast<char*>(&ns->name) +
                (static_cast<char*>(e->data) - reinterpret_cast<char*>(&initial_host_identity.name));
    // Changing a name is the host-name call's privilege, in the namespace's user namespace.
    if (write && !capability_check_in_ns(ns->user_ns, capability_sys_admin)) return -eperm;
    int r;
    if (write) {
        rw_sem_write(&host_identity_rwsem);
        r = setting_string(&copy, 1, buffer, length, position);
        rw_sem_release_write(&host_identity_rwsem);
        tunables_poll_notify(e->poll);
    } else {
        rw_sem_read(&host_identity_rwsem);
        r = setting_string(&copy, 0, buffer, length, position);
        rw_sem_release_read(&host_identity_rwsem);
    }
    return r;
}

namespace {

constexpr int field = int(host_identity_field);

// The index of an entry is the one the identity calls name (3 host name, 4 domain name).
tunable_entry host_identity_table[] = {
    {.name = "ostype", .data = initial_host_identity.name.system_name, .max_length = field, .mode = 0444,
     .handler = hostname_setting},
    {.name = "osrelease", .data = initial_host_identity.name.release, .max_length = field, .mode = 0444,
     .handler = hostname_setting},
    {.name = "version", .data = initial_host_identity.name.version, .max_length = field, .mode = 0444,
     .handler = hostname_setting},
    {.name = "hostname", .data = initial_host_identity.name.node_name, .max_length = field, .mode = 0644,
     .handler = hostname_setting, .poll = &host_name_poll},
    {.name = "domainname", .data = initial_host_identity.name.domain_name, .max_length = field, .mode = 0644,
     .handler = hostname_setting, .poll = &domain_name_poll},
    {},
};

}  // namespace

void name_change_poll_notify(int which) {
    int index = which == name_change_host ? 3 : 4;
    tunables_poll_notify(host_identity_table[index].poll);
}

int host_identity_settings_register() {
    return tunables_register_path("kernel", host_identity_table) ? 0 : -enomem;
}

}  // namespace kern
