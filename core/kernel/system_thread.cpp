// Kernel threads through the creator thread, their stop protocol, and worker threads.
#include "core/kernel/system_thread.h"

#include <cstdarg>

#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/clone_flags.h"
#include "memory/objects/sized_alloc.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/balance/affinity.h"
#include "sched/classes/nice.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"
#include "services/freezer.h"
#include "x86/task/thread_copy.h"
#include "sched/core/sched_trace.h"

namespace kern {

task_record* thread_creator_task;

namespace {

spinlock request_lock = SPINLOCK_INIT("system_thread.requests");
list_node requests = KERN_LIST_HEAD_INIT(requests);

system_thread_control* control_of(task_record* t) {
    completion_record* c = t->vfork_waiter;
    return c ? container_of(c, system_thread_control, exited) : nullptr;
}

}  // namespace

task_record* system_thread_spawn(system_thread_fn fn, void* data, s32 node, const char* name_format, ...) {
    system_thread_request r{};
    r.fn = fn;
    r.data = data;
    r.node = node;
    completion_init(&r.done);
    {
        spinlock_irqsave_guard g(&request_lock);
        list_add_tail(&r.link, &requests);
    }
    task_wake(thread_creator_task);
    completion_wait(&r.done);
    task_record* t = r.result;
    if (is_err(t)) return t;
    va_list ap;
    va_start(ap, name_format);
    char name[task_name_size];
    vsnprintf(name, sizeof(name), name_format, ap);
    va_end(ap);
    {
        spinlock_irqsave_guard g(&t->task_pointer_lock);
        strlcpy(t->command_name, name, task_name_size);
    }
    // Whatever policy or nice value the creator was given, the thread starts as an ordinary
    // one: through the policy change, so that its class, real-time priority and load weight
    // follow, not only the priority words.
    const s32 no_priority = 0;
    task_policy_set_kernel(t, sched_policy_normal, &no_priority);
    task_nice_set(t, 0);
    // Through the store, so that the count of allowed CPUs the classes test follows the mask.
    cpu_mask all{~0u};
    task_allowed_cpus_store(t, &all);
    return t;
}

int system_thread_trampoline(void* request) {
    auto* r = static_cast<system_thread_request*>(request);
    system_thread_fn fn = r->fn;
    void* data = r->data;
    system_thread_control control{};
    control.data = data;
    completion_init(&control.exited);
    task_record* self = current_task();
    self->vfork_waiter = &control.exited;
    // Preemption stays off from the state change to the switch: the thread is then either
    // still running or parked off its queue, never left preempted in the sleeping state
    // (binding it to a CPU waits for exactly that).
    preempt_disable();
    __atomic_store_n(&self->run_state, task_state_uninterruptible, __ATOMIC_SEQ_CST);
    r->result = self;
    completion_signal(&r->done);   // r may vanish from here on
    run_scheduler_preempt_off();
    preempt_enable();
    int result = control.stop ? -eintr : fn(data);
    task_exit(u32(result));
}

int system_thread_spawner_main(void*) {
    task_record* self = current_task();
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        strlcpy(self->command_name, "thread_creator", task_name_size);
    }
    if (self->handler_table) {
        spinlock_irqsave_guard g(&self->handler_table->lock);
        for (auto& a : self->handler_table->actions) a.handler = signal_handler_ignore;
        signal_flush_all_locked(self);
    }
    self->allowed_cpus.bits = ~0u;
    __atomic_fetch_or(&self->task_flags, task_flag_no_freeze, __ATOMIC_RELAXED);
    thread_creator_task = self;
    for (;;) {
        __atomic_store_n(&self->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
        bool empty;
        {
            spinlock_irqsave_guard g(&request_lock);
            empty = list_empty(&requests);
        }
        if (empty) run_scheduler();
        __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_SEQ_CST);
        for (;;) {
            system_thread_request* r;
            {
                spinlock_irqsave_guard g(&request_lock);
                if (list_empty(&requests)) break;
                r = list_first_entry(&requests, system_thread_request, link);
                list_del_init(&r->link);
            }
            int pid = kernel_thread_spawn(system_thread_trampoline, r,
                                          clone_share_fs_context | clone_share_files | sig_chld);
            if (pid < 0) {
                r->result = err_ptr<task_record>(pid);
                completion_signal(&r->done);
            }
        }
    }
}

namespace {

struct plain_start {
    void (*fn)(void*);
    void* arg;
};

int plain_trampoline(void* p) {
    plain_start s = *static_cast<plain_start*>(p);
    object_free(p);
    s.fn(s.arg);
    return 0;
}

}  // namespace

task_record* system_thread_prepare(void (*fn)(void*), void* arg, const char* name, int cpu) {
    auto* s = static_cast<plain_start*>(sized_alloc(sizeof(plain_start), alloc_kernel));
    if (!s) return err_ptr<task_record>(-enomem);
    *s = {fn, arg};
    task_record* t = system_thread_spawn(plain_trampoline, s, -1, "%s", name);
    if (is_err(t)) {
        object_free(s);
        return t;
    }
    if (cpu >= 0 && cpu < max_cpus) system_thread_pin_cpu(t, cpu);
    return t;
}

task_record* system_thread_run(void (*fn)(void*), void* arg, const char* name, int cpu) {
    task_record* t = system_thread_prepare(fn, arg, name, cpu);
    if (!is_err(t)) task_wake(t);
    return t;
}

int system_thread_halt(task_record* task) {
    tracepoint_fire(tracepoint_sched_kthread_stop, task);
    task_record_get(task);
    system_thread_control* c = control_of(task);
    if (c) {
        __atomic_store_n(&c->stop, 1u, __ATOMIC_SEQ_CST);
        task_wake(task);
        completion_wait(&c->exited);
    }
    int code = s32(task->exit_status_word);
    task_record_put(task);
    tracepoint_fire(tracepoint_sched_kthread_stop_ret, code);
    return code;
}

int system_thread_stop_requested() {
    system_thread_control* c = control_of(current_task());
    return c && __atomic_load_n(&c->stop, __ATOMIC_ACQUIRE);
}

bool system_thread_stop_or_freeze_check(u8* was_frozen) {
    if (was_frozen) *was_frozen = 0;
    if (__atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) && task_should_freeze(current_task())) {
        // A stop request ends the frozen wait at once: the stop wins over the freeze.
        bool frozen = task_frozen_wait(true);
        if (was_frozen) *was_frozen = frozen;
    }
    return system_thread_stop_requested();
}

void system_thread_pin_cpu(task_record* task, int cpu) {
    if (!task_wait_until_off_cpu(task, task_state_uninterruptible)) {
        log_printf(KERN_WARNING "%s is running: not pinned to CPU %d\n", task->command_name, cpu);
        return;
    }
    // Parked off every queue: it moves to its CPU now, under its lock, so that its first wake-up
    // finds it there and no queue of its creator still holds or counts it.
    spinlock_irqsave_guard g(&task->inherit_lock);
    cpu_mask one{1u << cpu};
    task_allowed_cpus_store(task, &one);
    __atomic_fetch_or(&task->task_flags, task_flag_bound_cpu, __ATOMIC_RELAXED);
    task_cpu_set_asleep(task, cpu);
}

void* system_thread_own_data(task_record* task) {
    system_thread_control* c = control_of(task);
    return c ? c->data : nullptr;
}

void thread_worker_init(thread_worker* w) {
    spinlock_init(&w->lock, "thread_worker.lock");
    list_init(&w->works);
    w->task = nullptr;
    w->current = nullptr;
}

int thread_worker_main(void* data) {
    auto* w = static_cast<thread_worker*>(data);
    if (w->task) log_printf(KERN_WARNING "worker already has a thread\n");
    task_record* self = current_task();
    w->task = self;
    for (;;) {
        __atomic_store_n(&self->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
        if (system_thread_stop_requested()) {
            __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_SEQ_CST);
            spinlock_irqsave_guard g(&w->lock);
            w->task = nullptr;
            return 0;
        }
        thread_work* work = nullptr;
        {
            spinlock_irqsave_guard g(&w->lock);
            if (!list_empty(&w->works)) {
                work = list_first_entry(&w->works, thread_work, link);
                list_del_init(&work->link);
            }
            w->current = work;
        }
        bool freeze = __atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) && task_should_freeze(self);
        if (work) {
            __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_SEQ_CST);
            work->fn(work);
        } else if (!freeze) {
            run_scheduler();
        }
        task_freezing_check();
    }
}

namespace {

bool work_linked(const thread_work* work) { return work->link.next && !list_empty(&work->link); }

void insert_locked(thread_worker* w, thread_work* work, list_node* after) {
    list_add(&work->link, after);
    work->worker = w;
    if (w->task) task_wake(w->task);
}

struct barrier_work {
    thread_work work;
    completion_record done;
};

void barrier_fn(thread_work* work) { completion_signal(&container_of(work, barrier_work, work)->done); }

void barrier_init(barrier_work* b) {
    b->work = {};
    list_init(&b->work.link);
    b->work.fn = barrier_fn;
    completion_init(&b->done);
}

}  // namespace

int thread_worker_queue(thread_worker* w, thread_work* work) {
    spinlock_irqsave_guard g(&w->lock);
    if (work_linked(work)) return 0;
    insert_locked(w, work, w->works.prev);
    return 1;
}

void thread_worker_flush(thread_worker* w) {
    barrier_work b;
    barrier_init(&b);
    thread_worker_queue(w, &b.work);
    completion_wait(&b.done);
}

void thread_worker_flush_item(thread_work* work) {
    for (;;) {
        thread_worker* w = __atomic_load_n(&work->worker, __ATOMIC_ACQUIRE);
        if (!w) return;
        barrier_work b;
        barrier_init(&b);
        bool inserted = false;
        {
            spinlock_irqsave_guard g(&w->lock);
            if (work->worker != w) continue;
            if (work_linked(work)) {
                insert_locked(w, &b.work, &work->link);
                inserted = true;
            } else if (w->current == work) {
                insert_locked(w, &b.work, &w->works);
                inserted = true;
            }
        }
        if (inserted) completion_wait(&b.done);
        return;
    }
}

}  // namespace kern
