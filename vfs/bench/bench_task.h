#pragma once
// The running task of a file-system benchmark: CPU 0, kernel credentials, a thread with the
// given user-space limit, and the mount tables; its file-system context rooted at a mount.
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "vfs/bench/bench_node.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "x86/task/thread.h"

namespace kern {

struct bench_task_record {
    task_record task;
    thread_record thread;
    fs_context context;
    task_record idle;
    thread_record idle_thread;
};

inline bench_task_record bench_task{};

// The task runs on CPU 0's queue as its only fair task: a wait that the block layer ends before
// it sleeps (a plugged request sent and finished at once) wakes it without a switch.
inline void bench_task_queue(task_record& self, task_record& idle, thread_record& idle_thread) {
    std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
    for (task_record* t : {&self, &idle}) {
        t->use_count = 1;
        t->fair.weight = 1024;
        list_init(&t->fair.task_link);
        list_init(&t->rt.list_link);
        t->allowed_cpus.bits = 1;
        spinlock_init(&t->inherit_lock, "bench.inherit");
    }
    idle.stack = &idle_thread;
    idle_thread.owner_task = &idle;
    idle.class_ops = &idle_sched_class;
    idle.priority = idle.static_priority = idle.normal_priority = 140;
    self.class_ops = &fair_sched_class;
    self.priority = self.static_priority = self.normal_priority = 120;
    run_queue_init(0, &idle);
    run_queue* rq = cpu_run_queue(0);
    spinlock_acquire_irq(&rq->lock);
    task_enqueue(rq, &self, 0);
    self.queued = 1;
    spinlock_release_irq(&rq->lock);
    rq->active_task = &self;
    self.running_on_cpu = 1;
    idle.running_on_cpu = 0;
}

// Before the first mount. Benchmarks of one program may each ask: the task is set up once and
// keeps the highest user-space limit any of them asked for.
inline bool bench_task_ready(u32 user_limit) {
    static int state = 0;  // 0 not yet, 1 ready, -1 failed
    if (state) {
        if (user_limit > bench_task.thread.user_address_limit)
            bench_task.thread.user_address_limit = user_limit;
        return state > 0;
    }
    state = -1;
    host_set_current_cpu(0);
    if (!bench_node_ready() || identity_init() != 0)
        return false;
    task_record& self = bench_task.task;
    self.stack = &bench_task.thread;
    bench_task.thread.owner_task = &self;
    bench_task.thread.user_address_limit = user_limit;
    spinlock_init(&self.task_pointer_lock, "bench.pointer");
    bench_task_queue(self, bench_task.idle, bench_task.idle_thread);
    self.real_credentials = self.active_credentials = creds_for_kernel_service(nullptr);
    this_cpu(running_task) = &self;
    host_current_thread = &bench_task.thread;
    anonymous_devices_init();
    mount_tables_init();
    state = 1;
    return true;
}

// The task's root and working folder at the mount's root.
inline void bench_task_root(mount_public* m) {
    fs_context& c = bench_task.context;
    c.users = 1;
    spinlock_init(&c.lock, "bench.fs");
    path_pair root = {m, m->root};
    fs_context_root_set(&c, &root);
    fs_context_pwd_set(&c, &root);
    bench_task.task.fs = &c;
}

}  // namespace kern
