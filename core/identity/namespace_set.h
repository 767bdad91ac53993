#pragma once
// Namespace sets: the host-name, shared-memory, mount, process-id and network namespaces a
// task lives in. Tasks share a set until one asks for a new namespace or joins another.
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "sched/work/work_queue.h"

namespace kern {

struct task_record;
struct fs_context;
struct host_identity_namespace;
struct ipc_namespace;
struct mount_ns_record;
using mount_namespace = mount_ns_record;
struct id_namespace;
struct net_namespace;
struct namespace_file;

struct namespace_set {
    s32 ref_count;  // atomic
    host_identity_namespace* host_ns;
    ipc_namespace* ipc_ns;
    mount_namespace* mount_ns;  // the only one the set holds a reference on
    id_namespace* id_ns;
    net_namespace* net_ns;
    // The free after the set is unpublished: a grace period first, then (the mount namespace's
    // last put may unmount, which sleeps) the work queue.
    union {
        rcu_callback_head rcu;
        work_item free_work;
    };
};

extern namespace_set initial_namespace_set;

// Start-up: the record cache. 0 or -12.
int namespace_sets_init();

namespace_set* nsset_create(u32 flags, task_record* task, fs_context* fs);
void nsset_free(namespace_set* set);
inline namespace_set* nsset_get(namespace_set* set) {
    __atomic_fetch_add(&set->ref_count, 1, __ATOMIC_RELAXED);
    return set;
}
void nsset_put(namespace_set* set);
int nsset_copy_for_fork(u32 flags, task_record* task);
int nsset_unshare(u32 flags, namespace_set** out, fs_context* fs);
void nsset_switch(task_record* task, namespace_set* set);
void nsset_exit(task_record* task);
int namespace_join_call(int descriptor, int kind);
// The join after the file lookup; releases the file on every path.
int namespace_join_file(namespace_file* file, int kind);

}  // namespace kern
