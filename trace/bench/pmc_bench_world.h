#pragma once
// The world of the performance-event benchmarks, which run without the test fixtures: a memory
// node, two user tasks on CPU 0's run queue beside its idle task (each with a user space
// limit, root credentials and an empty address space), and the software units registered.
// Built by the first call; false when any step failed.
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/host/bench_node.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "sched/core/run_queue.h"
#include "trace/perf/pmc.h"
#include "x86/task/thread.h"

namespace kern {

struct pmc_bench_task {
    task_record task;
    thread_record thread;
};

struct pmc_bench_world {
    pmc_bench_task user[2];
    pmc_bench_task idle;
};

inline pmc_bench_world pmc_world{};

inline void pmc_bench_run_as(task_record* t) {
    this_cpu(running_task) = t;
    host_current_thread = t->stack;
}

// Each benchmark starts as the first task, running on CPU 0.
inline bool pmc_bench_ready() {
    static int state = 0;  // 0 not yet, 1 ready, -1 failed
    if (state > 0) {
        host_set_current_cpu(0);
        cpu_run_queue(0)->active_task = &pmc_world.user[0].task;
        pmc_bench_run_as(&pmc_world.user[0].task);
    }
    if (state) return state > 0;
    state = -1;
    host_set_current_cpu(0);
    if (!bench_memory_node_ready(256u << 8) || zero_page_init()) return false;
    cpu_online_word |= 1;
    std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
    pmc_bench_task& idle = pmc_world.idle;
    for (pmc_bench_task* b : {&pmc_world.user[0], &pmc_world.user[1], &idle}) {
        task_record& t = b->task;
        t.stack = &b->thread;
        b->thread.owner_task = &t;
        b->thread.user_address_limit = 0xbfffffff;
        t.use_count = 1000;
        t.fair.weight = 1024;
        list_init(&t.fair.task_link);
        list_init(&t.rt.list_link);
        t.allowed_cpus.bits = 1;
        spinlock_init(&t.inherit_lock, "bench.inherit");
        spinlock_init(&t.task_pointer_lock, "bench.pointer");
        mutex_init(&t.event_mutex);
        list_init(&t.event_list);
        t.real_credentials = t.active_credentials = &initial_credentials;
        t.class_ops = &fair_sched_class;
        t.priority = t.static_priority = t.normal_priority = 120;
    }
    idle.task.class_ops = &idle_sched_class;
    idle.task.priority = idle.task.static_priority = idle.task.normal_priority = 140;
    run_queue_init(0, &idle.task);
    for (pmc_bench_task& u : pmc_world.user) {
        u.task.own_address_space = u.task.active_address_space = address_space_alloc();
        if (!u.task.own_address_space) return false;
    }
    task_record* self = &pmc_world.user[0].task;
    cpu_run_queue(0)->active_task = self;
    self->running_on_cpu = 1;
    pmc_bench_run_as(self);
    if (software_units_register()) return false;
    state = 1;
    return true;
}

// A counting software event of the given selector on a task (any CPU), in the group of
// `leader` when one is given; the open call's installation without a file.
inline pmc_event* pmc_bench_event(task_record* task, u64 selector, u64 read_layout = 0, pmc_event* leader = nullptr) {
    pmc_attributes a{};
    a.kind = pmc_kind_software;
    a.selector = selector;
    a.record_size = sizeof(a);
    a.read_layout = read_layout;
    if (!leader) {
        pmc_event* e = event_kernel_counter_create(&a, -1, task, nullptr);
        return is_err(e) ? nullptr : e;
    }
    pmc_event* e = event_alloc(&a, -1, task, leader, nullptr, nullptr, nullptr);
    if (is_err(e)) return nullptr;
    pmc_context* ctx = context_find_get(e->unit, task, -1);
    if (is_err(ctx)) {
        event_free(e);
        return nullptr;
    }
    mutex_acquire(&ctx->mutex);
    event_install(ctx, e, -1);
    context_unpin(ctx);
    mutex_release(&ctx->mutex);
    event_sizes_compute(e);
    return e;
}

}  // namespace kern
