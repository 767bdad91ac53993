// Start-up of identities: the id hash and the initial id namespace, the per-user table, the
// credential and namespace-set caches, and the boot task's place in them.
#include "core/identity/identity_init.h"

#include "base/init_calls.h"
#include "core/identity/credentials.h"
#include "core/identity/host_identity.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"

namespace kern {

int identity_init(u32 id_hash_shift) {
    int r = process_ids_init(id_hash_shift);
    if (!r) r = per_user_init();
    if (!r) r = credentials_init();
    if (!r) r = namespace_sets_init();
    host_identity_init();
    return r;
}

void task_boot_identity_set(task_record* t) {
    t->leader_task = t;
    list_init(&t->thread_group_link);
    for (auto& link : t->id_links) link.id = &initial_id_record;
    t->real_credentials = t->active_credentials = creds_get(creds_get(&initial_credentials));
    t->namespaces = nsset_get(&initial_namespace_set);
}

namespace {

int identity_boot() {
    int r = identity_init(id_hash_shift_default);
    if (r) return r;
    task_record* boot = current_task();
    initial_id_namespace.reaper = boot;
    rwlock_write_acquire_irq(&task_list_lock);
    for (int type = 0; type < id_link_types; type++) task_id_link(boot, type, &initial_id_record);
    rwlock_write_release_irq(&task_list_lock);
    return 0;
}

}  // namespace

KERN_INIT_CALL(identity_boot);

}  // namespace kern
