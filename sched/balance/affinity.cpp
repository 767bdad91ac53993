// CPU affinity and moving tasks between CPUs. A queued task is moved under both run-queue
// locks; a running one by its CPU's stopper, which preempts it first.
#include "sched/balance/affinity.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/lib/bitmap.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/security_hooks.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/space/mmap.h"
#include "sched/work/cpu_stop.h"
#include "sched/core/entities.h"
#include "sched/classes/fair.h"
#include "sched/classes/policy.h"
#include "sched/rcu/rcu.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"
#include "services/placement_set.h"

namespace kern {

namespace {

bool cpu_active(int cpu) { return cpu >= 0 && cpu < max_cpus && cpu_is_online(cpu); }

bool stoppers_running() { return __atomic_load_n(&stopper_threads_ready, __ATOMIC_ACQUIRE); }

// Runs the move on the task's CPU's stopper. Before the stoppers start (early boot): a task
// that is not running is moved from here, and a running one (the caller itself, most often)
// sleeps for a tick so that its wake-up places it on an allowed CPU; another CPU's running
// task is asked to reschedule and moved once it is off its CPU.
void migration_run(task_record* t, int src, int dest) {
    migration_request req{t, dest};
    if (stoppers_running()) {
        stopper_run_on_cpu(src, migration_stop_callback, &req);
        return;
    }
    for (int tries = 0; tries < 100; ++tries) {
        if (task_cpu(t) != src) return;
        if (t == current_task()) {
            sleep_timeout_uninterruptible(1);
            continue;
        }
        if (!__atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE)) {
            u32 flags = irq_save();
            int r = task_move_to_cpu(t, src, dest);
            irq_restore(flags);
            if (r) return;
        } else {
            cpu_resched_try(src);
        }
        sleep_timeout_uninterruptible(1);
    }
}

}  // namespace

int task_move_to_cpu(task_record* t, int src, int dest) {
    if (!cpu_active(dest)) return 0;
    sched_assert(!irqs_enabled());
    spinlock_raw_acquire(&t->inherit_lock);
    run_queue* from = cpu_run_queue(src);
    run_queue* to = cpu_run_queue(dest);
    run_queue_double_lock(from, to);
    int result = 1;
    if (task_cpu(t) != src) {
        result = 1;   // already moved
    } else if (!cpu_mask_test(dest, &t->allowed_cpus)) {
        result = 0;
    } else if (t->queued) {
        task_dequeue(from, t, 0);
        task_cpu_set(t, dest);
        task_enqueue(to, t, 0);
        task_preempt_check(to, t, 0);
    }
    run_queue_double_unlock(from, to);
    spinlock_raw_release(&t->inherit_lock);
    return result;
}

int migration_stop_callback(void* arg) {
    auto* req = static_cast<migration_request*>(arg);
    u32 flags = irq_save();
    task_move_to_cpu(req->task, this_cpu_id(), req->dest_cpu);
    irq_restore(flags);
    return 0;
}

void exec_balance_cpu() {
    task_record* t = current_task();
    u32 flags = spinlock_acquire_irqsave(&t->inherit_lock);
    int dest = t->class_ops->choose_cpu ? t->class_ops->choose_cpu(t, balance_exec, 0) : task_cpu(t);
    int src = task_cpu(t);
    spinlock_release_irqrestore(&t->inherit_lock, flags);
    if (dest == src || !cpu_active(dest)) return;
    // Before the stoppers start the running task cannot be carried to a chosen CPU: it stays.
    if (!stoppers_running()) return;
    migration_request req{t, dest};
    stopper_run_on_cpu(src, migration_stop_callback, &req);
}

void task_allowed_cpus_store(task_record* t, const cpu_mask* mask) {
    if (t->class_ops->allowed_cpus_changed) t->class_ops->allowed_cpus_changed(t, mask);
    t->allowed_cpus.bits = mask->bits;
    t->rt.allowed_count = cpu_mask_weight(mask);
}

int task_allowed_cpus_set(task_record* t, const cpu_mask* mask) {
    u32 flags;
    run_queue* rq = task_run_queue_lock(t, &flags);
    u32 want = mask->bits & ((1u << max_cpus) - 1);
    if (want == cpu_mask_word(&t->allowed_cpus)) {
        task_run_queue_unlock(rq, t, flags);
        return 0;
    }
    if (!(want & cpu_online_word) || ((t->task_flags & task_flag_bound_cpu) && t != current_task())) {
        task_run_queue_unlock(rq, t, flags);
        return -einval;
    }
    cpu_mask m{want};
    task_allowed_cpus_store(t, &m);
    int src = task_cpu(t);
    if (want & (1u << src)) {
        task_run_queue_unlock(rq, t, flags);
        return 0;
    }
    int dest = __builtin_ctz(want & cpu_online_word);
    bool queued = t->queued;
    task_run_queue_unlock(rq, t, flags);
    if (queued) migration_run(t, src, dest);
    return 0;
}

int sched_affinity_set(s32 id, const cpu_mask* mask) {
    cpus_hold_online();   // the online CPUs stay as they are until the mask is set
    rcu_reader_enter();
    task_record* t = task_by_id(id);
    if (!t) {
        rcu_reader_exit();
        cpus_release_online();
        return -esrch;
    }
    task_record_get(t);
    rcu_reader_exit();
    int r = 0;
    if (!sched_param_permission(t) && !capability_check(capability_sys_nice)) r = -eperm;
    if (!r) r = security_task_setscheduler(t);
    // The task's placement set bounds what it may ask for.
    if (!r) {
        u32 allowed;
        placement_task_cpus_allowed(t, &allowed);
        cpu_mask m{mask->bits & allowed};
        r = task_allowed_cpus_set(t, &m);
    }
    // The move may sleep: a target reaped meanwhile is freed by this last use.
    task_record_put(t);
    cpus_release_online();
    return r;
}

int sched_affinity_get(s32 id, cpu_mask* mask) {
    cpus_hold_online();
    rcu_reader_enter();
    task_record* t = task_by_id(id);
    int r = t ? security_task_getscheduler(t) : -esrch;
    if (!r) {
        u32 flags = spinlock_acquire_irqsave(&t->inherit_lock);
        mask->bits = t->allowed_cpus.bits & cpu_online_word;
        spinlock_release_irqrestore(&t->inherit_lock, flags);
    }
    rcu_reader_exit();
    cpus_release_online();
    return r;
}

// A negative id names no task: the lookup answers -3 for it as for any other.
int sched_affinity_set_call(s32 id, u32 length, const void* user_mask) {
    u32 word = 0;
    // The length is unsigned: anything from 4 up copies the whole word.
    u32 n = length < 4 ? length : 4;
    if (copy_from_user_space(&word, user_mask, n)) return -efault;
    cpu_mask m{word};
    return sched_affinity_set(id, &m);
}

int sched_affinity_get_call(s32 id, u32 length, void* user_mask) {
    // length x 8 >= the CPU-id count, without the product overflowing.
    if (length < (u32(max_cpus) + 7) / 8 || (length & 3)) return -einval;
    cpu_mask m{};
    int r = sched_affinity_get(id, &m);
    if (r) return r;
    u32 n = length < 4 ? length : 4;
    if (copy_to_user_space(user_mask, &m.bits, n)) return -efault;
    return int(n);
}

void task_allowed_cpus_force(task_record* t, u32 mask) {
    u32 flags = spinlock_acquire_irqsave(&t->inherit_lock);
    cpu_mask m{mask};
    task_allowed_cpus_store(t, &m);
    spinlock_release_irqrestore(&t->inherit_lock, flags);
}

// ---- a CPU going away

namespace {

// The next task queued on the dying CPU other than its running stopper; real-time before fair.
task_record* queued_task_other_than(run_queue* rq, task_record* self) {
    if (rq->rt_sub.queued_count) {
        // A throttled queue offers nothing, but its tasks must leave all the same.
        u32 throttled = rq->rt_sub.throttled;
        rq->rt_sub.throttled = 0;
        task_record* t = rt_sched_class.choose_next(rq);
        rq->rt_sub.throttled = throttled;
        if (t && t != self) return t;
    }
    list_for_each(n, &rq->fair_task_list) {
        task_record* t = fair_task_of(container_of(n, fair_entity, task_link));
        if (t != self && t != rq->idle_thread) return t;
    }
    return nullptr;
}

}  // namespace

u32 dying_cpu_tasks_move() {
    int cpu = this_cpu_id();
    sched_assert(!irqs_enabled());
    run_queue* rq = cpu_run_queue(cpu);
    task_record* self = current_task();
    // Wake-ups other CPUs handed to this one are done here first, so their tasks move too.
    remote_wake_list_run();
    u32 moved = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        spinlock_raw_acquire(&rq->lock);
        task_record* t = queued_task_other_than(rq, self);
        spinlock_raw_release(&rq->lock);
        if (!t) break;
        u32 active = __atomic_load_n(&cpu_active_word, __ATOMIC_ACQUIRE) & cpu_online_word & ~(1u << cpu);
        u32 allowed = cpu_mask_word(&t->allowed_cpus) & active;
        if (!allowed) {
            // Nowhere it may run is left: its placement set's CPUs, or any rather than be lost
            // with the CPU.
            placement_task_fallback_cpus(t);
            allowed = cpu_mask_word(&t->allowed_cpus) & active;
        }
        if (!allowed) {
            task_allowed_cpus_force(t, active);
            log_printf(KERN_INFO "process %d (%s) can no longer run on CPU %d: any CPU allowed\n", t->id_number,
                       t->command_name, cpu);
            allowed = active;
        }
        if (!allowed || !task_move_to_cpu(t, cpu, __builtin_ctz(allowed))) break;
        moved++;
    }
    return moved;
}

void offline_cpu_drop_address_space(int cpu) {
    task_record* idle = cpu_idle_task(cpu);
    if (!idle) return;
    address_space_record* as = __atomic_exchange_n(&idle->active_address_space, nullptr, __ATOMIC_ACQ_REL);
    if (as && !idle->own_address_space) address_space_drop(as);
    run_queue* rq = cpu_run_queue(cpu);
    if (address_space_record* prev = __atomic_exchange_n(&rq->prev_address_space, nullptr, __ATOMIC_ACQ_REL))
        address_space_drop(prev);
}

}  // namespace kern
