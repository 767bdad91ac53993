// Namespace sets: creation at fork and unshare, switching, and joining a namespace.
#include "core/identity/namespace_set.h"

#include "base/net_namespace.h"
#include "core/identity/capability.h"
#include "core/process/clone_flags.h"
#include "core/identity/host_identity.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/slab.h"
#include "pseudofs/ns_file.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/mount_namespace.h"

namespace kern {

namespace_set initial_namespace_set = {
    .ref_count = 1, .host_ns = &initial_host_identity, .ipc_ns = nullptr, .mount_ns = nullptr,
    .id_ns = &initial_id_namespace, .net_ns = &initial_net_namespace, .rcu = {}};

namespace {

constexpr u32 fork_new_namespaces =
    clone_new_mount_ns | clone_new_host_ns | clone_new_ipc_ns | clone_new_id_ns | clone_new_net_ns;
constexpr u32 unshare_new_namespaces = clone_new_mount_ns | clone_new_host_ns | clone_new_ipc_ns | clone_new_net_ns;
static_assert(fork_new_namespaces == 0x6c020000 && unshare_new_namespaces == 0x4c020000);

slab_cache_record* nsset_cache;

void nsset_free_work(work_item* w) { nsset_free(container_of(w, namespace_set, free_work)); }

// Runs after the grace period in soft-interrupt context, where nothing may sleep: the free
// goes on to the work queue (before it exists, at start-up, nothing can unmount yet).
void nsset_free_callback(rcu_callback_head* head) {
    namespace_set* set = container_of(head, namespace_set, rcu);
    if (!system_work_queue_ready()) {
        nsset_free(set);
        return;
    }
    work_item_init(&set->free_work, nsset_free_work);
    system_work_enqueue(&set->free_work);
}

}  // namespace

int namespace_sets_init() {
    nsset_cache = slab_cache_create("namespace_set", sizeof(namespace_set), 0, 0, nullptr);
    return nsset_cache ? 0 : -enomem;
}

namespace_set* nsset_create(u32 flags, task_record* task, fs_context* fs) {
    auto* set = static_cast<namespace_set*>(slab_cache_alloc_plain(nsset_cache, alloc_kernel | alloc_zero));
    if (!set) return err_ptr<namespace_set>(-enomem);
    set->ref_count = 1;
    namespace_set* from = task->namespaces;
    if (flags & clone_new_mount_ns) {
        set->mount_ns = mount_ns_copy(flags, from->mount_ns, fs);
        if (is_err(set->mount_ns)) {
            long err = ptr_err(set->mount_ns);
            cache_object_free(nsset_cache, set);
            return err_ptr<namespace_set>(err);
        }
    } else {
        set->mount_ns = from->mount_ns;
        mount_ns_get(set->mount_ns);
    }
    long err = 0;
    // Host-name, shared-memory and id namespaces are always the creator's.
    if (flags & (clone_new_host_ns | clone_new_ipc_ns | clone_new_id_ns)) {
        err = -einval;
    } else {
        set->host_ns = from->host_ns;
        set->ipc_ns = from->ipc_ns;
        id_namespace* ids = task_id_namespace(task);
        set->id_ns = ids ? ids : from->id_ns;
        set->net_ns = net_ns_copy(flags, from->net_ns);
        if (is_err(set->net_ns)) err = ptr_err(set->net_ns);
    }
    if (err) {
        mount_ns_put(set->mount_ns);
        cache_object_free(nsset_cache, set);
        return err_ptr<namespace_set>(err);
    }
    return set;
}

void nsset_free(namespace_set* set) {
    mount_ns_put(set->mount_ns);
    net_ns_put(set->net_ns);
    cache_object_free(nsset_cache, set);
}

void nsset_put(namespace_set* set) {
    if (__atomic_sub_fetch(&set->ref_count, 1, __ATOMIC_ACQ_REL) == 0) nsset_free(set);
}

int nsset_copy_for_fork(u32 flags, task_record* task) {
    namespace_set* old = task->namespaces;
    if (!old) return 0;
    nsset_get(old);
    if (!(flags & fork_new_namespaces)) return 0;
    int r = 0;
    if (!capability_check(capability_sys_admin)) {
        r = -eperm;
    } else if ((flags & clone_new_ipc_ns) && (flags & clone_share_sem_undo)) {
        r = -einval;
    } else {
        namespace_set* set = nsset_create(flags, task, task->fs);
        if (is_err(set)) r = int(ptr_err(set));
        else task->namespaces = set;
    }
    nsset_put(old);
    return r;
}

int nsset_unshare(u32 flags, namespace_set** out, fs_context* fs) {
    if (!(flags & unshare_new_namespaces)) return 0;
    if (!capability_check(capability_sys_admin)) return -eperm;
    task_record* self = current_task();
    *out = nsset_create(flags, self, fs ? fs : self->fs);
    return is_err(*out) ? int(ptr_err(*out)) : 0;
}

void nsset_switch(task_record* task, namespace_set* set) {
    namespace_set* old = task->namespaces;
    __atomic_store_n(&task->namespaces, set, __ATOMIC_RELEASE);
    // Readers of the old pointer may still be inside: free after a grace period.
    if (old && __atomic_sub_fetch(&old->ref_count, 1, __ATOMIC_ACQ_REL) == 0)
        rcu_defer_call(&old->rcu, nsset_free_callback);
}

void nsset_exit(task_record* task) { nsset_switch(task, nullptr); }

int namespace_join_file(namespace_file* file, int kind) {
    int r = 0;
    if (kind != 0 && kind != file->ops->kind) {
        r = -einval;
    } else {
        task_record* self = current_task();
        namespace_set* set = nsset_create(0, self, self->fs);
        if (is_err(set)) {
            r = int(ptr_err(set));
        } else if ((r = file->ops->install(set, file->ns)) != 0) {
            nsset_free(set);
        } else {
            nsset_switch(self, set);
        }
    }
    pifs_ns_file_release(file);
    return r;
}

int namespace_join_call(int descriptor, int kind) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    namespace_file* file = pifs_ns_file_from_fd(descriptor);
    if (is_err(file)) return int(ptr_err(file));
    return namespace_join_file(file, kind);
}

}  // namespace kern
