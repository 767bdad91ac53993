// Run queues: locking a task's queue, enqueue and dequeue through the class table, and the
// run-queue clock.
#include "sched/core/run_queue.h"
#include "sched/core/sched_trace.h"
#include "sched/classes/task_group.h"
#include "core/kernel/cpu_hotplug.h"

#include "base/hw.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"
#include "sched/classes/fair.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/classes/rt.h"
#include "sched/core/sched_assert.h"
#include "trace/function/graph_tracer.h"
#include "trace/perf/pmc.h"

namespace kern {

KERN_PERCPU(run_queue, run_queue_of_cpu);
KERN_PERCPU(u32, irq_time_seq);
KERN_PERCPU(u64, hard_irq_time_ns);
KERN_PERCPU(u64, deferred_irq_time_ns);

u32 scheduler_feature_bits = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 9);
u64 migration_cost_ns = 500'000;
u32 cpu_online_word = 1;

namespace {

s32 cache_domain_ids[max_cpus];

// The last-level cache's sharing group as CPUID leaf 4 tells it, read on the CPU itself: its
// initial APIC id without the bits that number the CPUs sharing that cache. Without the leaf
// every CPU counts as having a cache of its own.
s32 cache_domain_probe(int cpu) {
    if (cpu != this_cpu_id() || cpuid(0).eax < 4) return cpu;
    u32 level = 0, sharing = 0;
    for (u32 sub = 0; sub < 16; ++sub) {
        u32 eax = cpuid(4, sub).eax;
        if ((eax & 0x1f) == 0) break;   // no more caches
        if (((eax >> 5) & 7) >= level) {
            level = (eax >> 5) & 7;
            sharing = ((eax >> 14) & 0xfff) + 1;
        }
    }
    if (!sharing) return cpu;
    u32 shift = sharing > 1 ? u32(32 - __builtin_clz(sharing - 1)) : 0;
    return s32((cpuid(1).ebx >> 24) >> shift);
}

}  // namespace

int cpu_cache_domain_id(int cpu) { return cache_domain_ids[cpu]; }
void cpu_cache_domain_set(int cpu, int id) { cache_domain_ids[cpu] = id; }

void run_queue_return(int cpu) {
    // The queue was emptied when the CPU went down; its records (task groups' queues point
    // into it) stay. Only what the dead CPU left behind is reset.
    run_queue* rq = cpu_run_queue(cpu);
    u32 flags = spinlock_acquire_irqsave(&rq->lock);
    task_record* idle = rq->idle_thread;
    rq->active_task = idle;
    if (idle) idle->running_on_cpu = 1;
    rq->tickless_flags = 0;
    rq->push_balance_due = 0;
    rq->balance_due_tick = u32(tick_count_read());
    run_queue_clock_update(rq);
    spinlock_release_irqrestore(&rq->lock, flags);
    rcu_cpu_online(cpu);
    __atomic_fetch_or(&cpu_online_word, 1u << cpu, __ATOMIC_SEQ_CST);
}

void run_queue_init(int cpu, task_record* idle) {
    run_queue* rq = cpu_run_queue(cpu);
    spinlock_init(&rq->lock, "run_queue.lock");
    rq->cpu = u32(cpu);
    fair_queue_init(&rq->fair_sub);
    rq->fair_sub.rq = rq;
    rt_queue_init(&rq->rt_sub, rq);
    list_init(&rq->leaf_fair_list);
    list_init(&rq->leaf_rt_list);
    list_init(&rq->fair_task_list);
    list_init(&rq->push_balance_work.link);
    list_init(&rq->precise_tick_call.link);
    rq->idle_thread = idle;
    rq->active_task = idle;
    if (idle) graph_idle_stack_init(idle, cpu);
    rq->is_online = 1;
    // Balancing divides by the power before the first domain build measures it.
    rq->capacity = 1024;
    rq->balance_due_tick = u32(tick_count_read());
    rt_queue_attach(rq);
    cache_domain_ids[cpu] = cache_domain_probe(cpu);
    if (idle) {
        idle->class_ops = &idle_sched_class;
        idle->running_on_cpu = 1;
        idle->stack->cpu_number = u32(cpu);
    }
    rcu_cpu_online(cpu);  // before the CPU's first switch
    __atomic_fetch_or(&cpu_online_word, 1u << cpu, __ATOMIC_SEQ_CST);
    cpu_mask_possible_set(cpu, 1);
    cpu_mask_present_set(cpu, 1);
    cpu_mask_active_set(cpu, 1);
}

run_queue* task_run_queue_lock(task_record* t, u32* saved_flags) {
    for (;;) {
        *saved_flags = spinlock_acquire_irqsave(&t->inherit_lock);
        run_queue* rq = task_run_queue(t);
        spinlock_raw_acquire(&rq->lock);
        if (kern_likely(rq == task_run_queue(t))) return rq;
        spinlock_raw_release(&rq->lock);
        spinlock_release_irqrestore(&t->inherit_lock, *saved_flags);
    }
}

void task_run_queue_unlock(run_queue* rq, task_record* t, u32 saved_flags) {
    spinlock_raw_release(&rq->lock);
    spinlock_release_irqrestore(&t->inherit_lock, saved_flags);
}

void run_queue_clock_update(run_queue* rq) {
    if (rq->clock_update_skip > 0) return;
    u64 now = clock_cpu_ns_raw(int(rq->cpu));
    s64 delta = s64(now - rq->clock_ns);
    rq->clock_ns = now;
    int cpu = int(rq->cpu);
    u64 irq;
    for (;;) {
        u32 s = __atomic_load_n(per_cpu_ptr(&irq_time_seq, cpu), __ATOMIC_ACQUIRE);
        if (s & 1) {
            cpu_relax();
            continue;
        }
        irq = per_cpu(hard_irq_time_ns, cpu) + per_cpu(deferred_irq_time_ns, cpu);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(per_cpu_ptr(&irq_time_seq, cpu), __ATOMIC_RELAXED) == s) break;
    }
    s64 irq_delta = s64(irq - rq->irq_time_seen);
    if (irq_delta > delta) irq_delta = delta;
    rq->irq_time_seen += u64(irq_delta);
    rq->task_clock_ns += u64(delta - irq_delta);
    if (irq_delta != 0 && sched_feature(sched_feat_nontask_avg))
        rq->nontask_time_avg += u64(irq_delta);
}

void task_enqueue(run_queue* rq, task_record* t, int flags) {
    run_queue_clock_update(rq);
    if (t->queue_delay_info.last_queued_ns == 0)
        t->queue_delay_info.last_queued_ns = task_run_queue(t)->clock_ns;
    if (t->class_ops->enqueue) t->class_ops->enqueue(rq, t, flags);
}

void task_dequeue(run_queue* rq, task_record* t, int flags) {
    run_queue_clock_update(rq);
    if (t->queue_delay_info.last_queued_ns != 0) {
        u64 d = rq->clock_ns - t->queue_delay_info.last_queued_ns;
        t->queue_delay_info.run_delay_ns += d;
        rq->queue_info.run_delay_ns += d;
        t->queue_delay_info.last_queued_ns = 0;
    }
    if (t->class_ops->dequeue) t->class_ops->dequeue(rq, t, flags);
}

static bool counts_uninterruptible(const task_record* t) {
    return (t->run_state & task_state_uninterruptible) && !(t->task_flags & task_flag_frozen);
}

void task_activate(run_queue* rq, task_record* t, int flags) {
    if (counts_uninterruptible(t)) rq->uninterruptible_count--;
    task_enqueue(rq, t, flags);
}

void task_deactivate(run_queue* rq, task_record* t, int flags) {
    if (counts_uninterruptible(t)) rq->uninterruptible_count++;
    task_dequeue(rq, t, flags);
}

void task_queues_point(task_record* t, int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    task_group_record* g = t->owning_group;
    if (task_group_is_root(g)) {
        t->fair.queue = &rq->fair_sub;
        t->fair.parent = nullptr;
    } else {
        t->fair.queue = g->fair_queues[cpu];
        t->fair.parent = g->fair_entities[cpu];
    }
    // Every group's real-time parts are the root's.
    t->rt.queue = &rq->rt_sub;
    t->rt.parent = nullptr;
}

void task_cpu_set(task_record* t, int cpu) {
    if (task_cpu(t) != cpu) {
        tracepoint_fire(tracepoint_sched_migrate, t, cpu);
        t->fair.migrations++;
        if (__atomic_load_n(&sw_event_users[sw_cpu_migrations], __ATOMIC_RELAXED))
            event_software_count(u32(sw_cpu_migrations), 1, nullptr, 0);
    }
    task_queues_point(t, cpu);
    __atomic_store_n(&t->stack->cpu_number, u32(cpu), __ATOMIC_RELEASE);
}

void task_cpu_set_asleep(task_record* t, int cpu) {
    // A fair task that has run and sleeps holds an absolute virtual time on its old queue: it
    // goes over as its lead over that queue's minimum, or the new queue would see it as far
    // ahead (or behind) as the two minimums are apart.
    bool carry = t->class_ops == &fair_sched_class && t->fair.queue && !t->queued && t->fair.run_total_ns &&
                 t->run_state != task_state_waking;
    if (carry) t->fair.virtual_ns -= fair_min_virtual_read(t->fair.queue);
    task_cpu_set(t, cpu);
    if (carry) t->fair.virtual_ns += fair_min_virtual_read(t->fair.queue);
}

bool task_is_running_now(const task_record* t) { return task_run_queue(t)->active_task == t; }

bool cpu_is_idle(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    return rq->active_task == rq->idle_thread && rq->runnable_count == 0 &&
           __atomic_load_n(&rq->remote_wake_list, __ATOMIC_RELAXED) == nullptr;
}

task_record* cpu_idle_task(int cpu) { return cpu_run_queue(cpu)->idle_thread; }

}  // namespace kern
