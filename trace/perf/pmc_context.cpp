// Performance-event contexts: their clocks, adding and removing events and groups, and
// scheduling groups on and off the hardware. A group goes on whole or not at all:
//
//   events_sched_in:  CPU pinned -> task pinned -> CPU flexible -> task flexible
//   group_sched_in:   txn_start, leader, member, member ... txn_commit
//                     (any failure: undo what went on, the rest count as waiting, cancel)
#include "base/assertion.h"
#include "base/hw.h"
#include "core/identity/capability.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/clock.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "sched/work/cross_call.h"
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_group.h"

namespace kern {

// Keeps the per-CPU and per-task lists of counting events, puts them on and off the counters and
// accounts how long each was enabled and running. Changes to a live context run as a step function
// on the CPU where it is active; if the task is not running there, the caller edits the lists
// under the context lock, rechecks the active state and tries again when it lost the race. Event
// times are differences between a context or group clock and stamps in the event, so a state
// change has to move the stamps with it. The CPU context's lock is taken before the task
// context's.
u64 (*pmc_clock)() = clock_local_ns;

namespace {

list_node rotation_lists[max_cpus];

bool is_active(const pmc_context* ctx) { return ctx->active_kinds != 0; }

bool event_matches(const pmc_event* e, const pmc_cpu_context* cpuctx) {
    return (e->cpu == -1 || e->cpu == this_cpu_id()) && group_event_matches(e, cpuctx);
}

pmc_cpu_context* as_cpu_context(pmc_context* ctx) { return container_of(ctx, pmc_cpu_context, ctx); }

// A control-group event enabled while its group was elsewhere: its enabled time goes on from
// its totals once the group is current.
void group_enable_complete(pmc_event* e) {
    if (!e->group_enable_deferred) return;
    e->group_enable_deferred = 0;
    e->enabled_stamp = event_time(e) - e->total_time_enabled;
}

void context_free_rcu(rcu_callback_head* h) { object_free(container_of(h, pmc_context, rcu)); }

}  // namespace

list_node* rotation_list(int cpu) {
    // The heads start out zeroed, so a null next pointer marks a list not yet used, and the first
    // caller for that CPU links it to itself.
    list_node* l = &rotation_lists[cpu];
    if (!l->next) list_init(l);
    return l;
}

bool event_is_software(const pmc_event* e) { return e->unit && e->unit->context_kind == context_kind_software; }

void rotation_add(pmc_cpu_context* cpuctx) {
    // An empty link means the CPU context is on no list, so repeated calls add it once.
    if (list_empty(&cpuctx->rotation_link)) list_add_tail(&cpuctx->rotation_link, rotation_list(this_cpu_id()));
}

// Takes the CPU context's lock first, then the task's. ctx may be null or the CPU context itself;
// the second test keeps that lock from being taken twice, and the unlock has to be given the same
// ctx to match.
void cpu_context_lock(pmc_cpu_context* cpuctx, pmc_context* ctx) {
    spinlock_acquire(&cpuctx->ctx.lock);
    if (ctx && ctx != &cpuctx->ctx) spinlock_acquire(&ctx->lock);
}

void cpu_context_unlock(pmc_cpu_context* cpuctx, pmc_context* ctx) {
    if (ctx && ctx != &cpuctx->ctx) spinlock_release(&ctx->lock);
    spinlock_release(&cpuctx->ctx.lock);
}

// --- Clocks ---

void context_time_update(pmc_context* ctx) {
    u64 now = pmc_clock();
    // Only the time since the last stamp is added. With time 500 and stamp 2000, a call at clock
    // 2040 gives time 540 and stamp 2040.
    ctx->time += now - ctx->time_stamp;
    ctx->time_stamp = now;
    if (ctx->kind_marker == 1) group_time_update(as_cpu_context(ctx));
}

u64 event_time(const pmc_event* e) {
    if (e->control_group) return group_event_time(e);
    return e->context ? e->context->time : 0;
}

// Derives both totals from the stamps. Nothing is updated while the event or its leader is below
// inactive, so callers that switch an event off or into error must call this before they change
// the state. In a context that is not active the clock stands still, and the stamp of the last
// stop serves as the end.
void times_update(pmc_event* e) {
    pmc_context* ctx = e->context;
    if (!ctx || e->state < pmc_state_inactive || e->leader->state < pmc_state_inactive) return;
    u64 end = e->control_group ? group_event_time(e) : is_active(ctx) ? ctx->time : e->stopped_stamp;
    e->total_time_enabled = end - e->enabled_stamp;
    // A waiting event stopped running at its stopped stamp; an active one is still running, so its
    // end is the current event time.
    u64 run_end = e->state == pmc_state_inactive ? e->stopped_stamp : event_time(e);
    e->total_time_running = run_end - e->running_stamp;
}

void group_times_update(pmc_event* leader) {
    times_update(leader);
    list_for_each(n, &leader->siblings) times_update(container_of(n, pmc_event, group_link));
}

// --- References ---

void context_get(pmc_context* ctx) { __atomic_add_fetch(&ctx->refs, 1, __ATOMIC_RELAXED); }

// The last put also drops the references held on the parent context and the task. The memory goes
// after a grace period because context_lock_task may still be looking at the pointer. A CPU
// context is embedded in a larger record and must never reach zero here, which the assertion
// checks.
void context_put(pmc_context* ctx) {
    if (__atomic_sub_fetch(&ctx->refs, 1, __ATOMIC_ACQ_REL)) return;
    KERN_ASSERT(ctx->kind_marker == 0);
    if (ctx->parent_context) context_put(ctx->parent_context);
    if (ctx->task) task_record_put(ctx->task);
    rcu_defer_call(&ctx->rcu, context_free_rcu);
}

void context_unpin(pmc_context* ctx) {
    u32 f = spinlock_acquire_irqsave(&ctx->lock);
    ctx->pin_count--;
    spinlock_release_irqrestore(&ctx->lock, f);
}

// Returns the task's context locked, with interrupts off and one more reference, or null with
// nothing held. The caller restores saved_flags when it unlocks and puts the reference later.
pmc_context* context_lock_task(task_record* task, int index, u32* saved_flags) {
    for (;;) {
        rcu_reader_enter();
        auto* ctx = static_cast<pmc_context*>(__atomic_load_n(&task->event_contexts[index], __ATOMIC_ACQUIRE));
        if (!ctx) {
            rcu_reader_exit();
            return nullptr;
        }
        *saved_flags = spinlock_acquire_irqsave(&ctx->lock);
        // The slot may have changed between the read and the lock. The read section keeps the old
        // memory valid long enough to notice this and start over.
        if (ctx != task->event_contexts[index]) {
            spinlock_release_irqrestore(&ctx->lock, *saved_flags);
            rcu_reader_exit();
            continue;
        }
        s32 r = __atomic_load_n(&ctx->refs, __ATOMIC_RELAXED);
        bool got = false;
        // The count is raised only from a nonzero value. Zero means the last put has already
        // happened and the context is on its way to being freed, so it must not be revived; a
        // failed exchange reloads r and tests it again.
        while (r && !(got = __atomic_compare_exchange_n(&ctx->refs, &r, r + 1, false, __ATOMIC_ACQUIRE,
                                                         __ATOMIC_RELAXED))) {
        }
        rcu_reader_exit();
        if (!got) {
            spinlock_release_irqrestore(&ctx->lock, *saved_flags);
            return nullptr;
        }
        return ctx;
    }
}

// Returns a referenced and pinned context or an error pointer. Without a task it is the CPU's own
// context; with one it is the task's context for this kind of unit, made on first use. The pin is
// undone with context_unpin and the reference with context_put.
pmc_context* context_find_get(pmc_unit_ops* unit, task_record* task, int cpu) {
    if (!task) {
        if (event_paranoia > 0 && !capability_check(capability_sys_admin)) return err_ptr<pmc_context>(-13);
        if (cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu)) return err_ptr<pmc_context>(-19);
        pmc_context* ctx = &cpu_context_of(unit, cpu)->ctx;
        context_get(ctx);
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        ctx->pin_count++;
        spinlock_release_irqrestore(&ctx->lock, f);
        return ctx;
    }
    if (unit->context_kind < 0) return err_ptr<pmc_context>(-22);
    int index = unit->context_kind;
    for (;;) {
        u32 f;
        if (pmc_context* ctx = context_lock_task(task, index, &f)) {
            if (ctx->parent_context) {
                context_put(ctx->parent_context);
                // Cleared together with the put, since context_put on this context would otherwise
                // drop the same parent reference a second time.
                ctx->parent_context = nullptr;
            }
            ctx->pin_count++;
            spinlock_release_irqrestore(&ctx->lock, f);
            return ctx;
        }
        auto* ctx = static_cast<pmc_context*>(sized_alloc(sizeof(pmc_context), alloc_kernel | alloc_zero));
        if (!ctx) return err_ptr<pmc_context>(-12);
        spinlock_init(&ctx->lock, "pmc_context.lock");
        mutex_init(&ctx->mutex);
        list_init(&ctx->pinned_groups);
        list_init(&ctx->flexible_groups);
        list_init(&ctx->event_list);
        ctx->refs = 1;
        ctx->unit = unit;
        task_record_get(task);
        ctx->task = task;
        int rc = 0;
        // The mutex makes the exit test, the slot test and the store one step. If two callers both
        // allocate, the second finds the slot filled, gets rc 1, drops its own context and loops
        // to pick up the first one's.
        mutex_acquire(&task->event_mutex);
        if (task->task_flags & task_flag_exiting) rc = -3;
        else if (task->event_contexts[index]) rc = 1;
        else {
            // A published context has two references, one for the task's slot and one for the
            // caller.
            context_get(ctx);
            ctx->pin_count++;
            __atomic_store_n(&task->event_contexts[index], ctx, __ATOMIC_RELEASE);
        }
        mutex_release(&task->event_mutex);
        if (!rc) return ctx;
        context_put(ctx);
        if (rc < 0) return err_ptr<pmc_context>(rc);
    }
}

// --- Adding and removing (context lock held) ---

void event_add_to_context(pmc_event* e, pmc_context* ctx) {
    e->attach |= attach_context;
    if (e->leader == e) {
        // A group led by a software event starts as software-only and loses the flag when a
        // hardware member joins below. group_may_go_on relies on it to let such a group on without
        // looking at the counters.
        if (event_is_software(e)) e->group_flags |= group_software_only;
        list_add_tail(&e->group_link, (e->attr.flags & pmc_must_run) ? &ctx->pinned_groups : &ctx->flexible_groups);
    }
    if (e->attr.sample_content & sample_branches) ctx->branch_event_count++;
    if (e->control_group && ctx->group_event_count++ == 0 && ctx->kind_marker == 1 && !irqs_enabled()) {
        // The first group event of this CPU: the running task's group is current from now on,
        // not only from its next switch.
        pmc_cpu_context* cpuctx = as_cpu_context(ctx);
        cpuctx->control_group = pmc_group_of_task(current_task());
        // Stamping the group's clock now keeps the time before its first event out of its total.
        if (auto* g = static_cast<pmc_group_state*>(cpuctx->control_group)) g->times[this_cpu_id()].stamp = pmc_clock();
    }
    list_add_tail(&e->context_link, &ctx->event_list);
    if (ctx->event_count++ == 0 && !irqs_enabled())
        rotation_add(cpu_context_of(ctx->unit, this_cpu_id()));
    if (e->attr.flags & pmc_inherit_counts) ctx->counting_inherit_count++;
    // A moved group keeps its members attached while it changes context.
    if (e->leader != e && !(e->attach & attach_group)) {
        pmc_event* leader = e->leader;
        e->attach |= attach_group;
        if (!event_is_software(e)) leader->group_flags &= ~group_software_only;
        list_add_tail(&e->group_link, &leader->siblings);
        leader->member_count++;
        event_sizes_compute(leader);
        list_for_each(n, &leader->siblings) event_sizes_compute(container_of(n, pmc_event, group_link));
    }
    u64 t = event_time(e);
    // With all three stamps equal, the enabled and running totals both start from zero.
    e->enabled_stamp = e->running_stamp = e->stopped_stamp = t;
}

void event_del_from_context(pmc_event* e, pmc_context* ctx) {
    if (!(e->attach & attach_context)) return;
    e->attach &= ~attach_context;
    if (e->attr.sample_content & sample_branches) ctx->branch_event_count--;
    // When the last group event of a CPU context goes, the group's time is brought up to date
    // first, because the pointer to the group is dropped right after.
    if (e->control_group && --ctx->group_event_count == 0 && ctx->kind_marker == 1) {
        group_time_update(as_cpu_context(ctx));
        as_cpu_context(ctx)->control_group = nullptr;
    }
    ctx->event_count--;
    if (e->attr.flags & pmc_inherit_counts) ctx->counting_inherit_count--;
    list_del_init(&e->context_link);
    // Only a leader's link sits on the context's lists. A member's link belongs to its leader's
    // sibling list and stays there until group_detach.
    if (e->leader == e) list_del_init(&e->group_link);
    group_times_update(e);
    if (e->state > pmc_state_off) e->state = pmc_state_off;
}

// Takes a member out of its group, or breaks up the group when given its leader. For a leader it
// has to run before event_del_from_context, which empties the leader's link: the members would
// then count as unlisted and not be put on the context's group list.
void group_detach(pmc_event* e) {
    if (!(e->attach & attach_group) && e->leader != e) return;
    e->attach &= ~attach_group;
    if (e->leader != e) {
        list_del_init(&e->group_link);
        e->leader->member_count--;
        pmc_event* leader = e->leader;
        e->leader = e;
        event_sizes_compute(leader);
        list_for_each(n, &leader->siblings) event_sizes_compute(container_of(n, pmc_event, group_link));
        event_sizes_compute(e);
        return;
    }
    // A leader leaving: each member becomes a group of its own, where the leader was.
    bool listed = !list_empty(&e->group_link);
    list_for_each_safe(n, tmp, &e->siblings) {
        auto* m = container_of(n, pmc_event, group_link);
        list_del_init(&m->group_link);
        m->leader = m;
        m->attach &= ~attach_group;
        m->group_flags = e->group_flags;
        // Adding at the tail of the leader's own link inserts each member just before it, so the
        // members keep their order.
        if (listed) list_add_tail(&m->group_link, &e->group_link);
        event_sizes_compute(m);
    }
    e->member_count = 0;
    event_sizes_compute(e);
}

// --- Scheduling (interrupts off, locks held, unit disabled) ---

int event_sched_in(pmc_event* e, pmc_cpu_context* cpuctx, pmc_context* ctx) {
    // An event that is off counts as success, so one disabled member does not keep its group from
    // going on.
    if (e->state <= pmc_state_off) return 0;
    e->state = pmc_state_active;
    e->on_cpu = this_cpu_id();
    if (e->hw.interrupts == hw_throttled) e->hw.interrupts = 0;
    if (e->unit->add(e, unit_flag_start)) {
        e->state = pmc_state_inactive;
        e->on_cpu = -1;
        return -11;
    }
    u64 t = event_time(e);
    // The waiting time is skipped by moving the running stamp. Added at 100 and put on at 130, the
    // stamp becomes 130; off at 150 gives 20 running. On again at 180 moves it to 160, so at 200
    // the total is 40.
    e->running_stamp += t - e->stopped_stamp;
    // Event time = clock + shadow time; a group event's time is its group's.
    u64 stamp = ctx->time_stamp;
    if (auto* g = static_cast<pmc_group_state*>(e->control_group)) stamp = g->times[e->cpu].stamp;
    // The difference may wrap below zero, which is harmless in unsigned arithmetic: time 500 at
    // stamp 2000 gives -1500, and clock 2040 plus that is 540.
    e->shadow_time = t - stamp;
    if (!event_is_software(e)) cpuctx->active_hardware++;
    ctx->active_count++;
    if ((e->attr.flags & pmc_by_frequency) && e->attr.period_or_frequency) ctx->frequency_count++;
    if (e->attr.flags & pmc_runs_alone) cpuctx->exclusive = 1;
    return 0;
}

void event_sched_out(pmc_event* e, pmc_cpu_context* cpuctx, pmc_context* ctx) {
    u64 t = event_time(e);
    // An event left off because its CPU or control group did not match still has its stamps moved
    // on, so that this stretch is not counted as running.
    if (e->state == pmc_state_inactive && !event_matches(e, cpuctx)) {
        e->running_stamp += t - e->stopped_stamp;
        e->stopped_stamp = t;
    }
    if (e->state != pmc_state_active) return;
    e->state = pmc_state_inactive;
    // A disable asked for while the event was active takes effect here. It ends up off instead of
    // inactive, so later scheduling passes leave it alone until it is enabled.
    if (e->disable_pending) {
        e->disable_pending = 0;
        e->state = pmc_state_off;
    }
    e->stopped_stamp = t;
    e->unit->del(e, 0);
    e->on_cpu = -1;
    if (!event_is_software(e)) cpuctx->active_hardware--;
    ctx->active_count--;
    if ((e->attr.flags & pmc_by_frequency) && e->attr.period_or_frequency) ctx->frequency_count--;
    if ((e->attr.flags & pmc_runs_alone) || !cpuctx->active_hardware) cpuctx->exclusive = 0;
}

namespace {

// Software-only groups are let on at once. Others are refused while an exclusive event holds the
// CPU, or when they want to run alone and a hardware event is already on; otherwise the caller's
// can_add_hw decides.
bool group_may_go_on(const pmc_event* leader, const pmc_cpu_context* cpuctx, bool can_add_hw) {
    if (leader->group_flags & group_software_only) return true;
    if (cpuctx->exclusive) return false;
    if ((leader->attr.flags & pmc_runs_alone) && cpuctx->active_hardware) return false;
    return can_add_hw;
}

// A member that did not go on counts as waiting.
void mark_waiting(pmc_event* e, u64 now) {
    e->running_stamp += now - e->stopped_stamp;
    e->stopped_stamp = now;
}

}  // namespace

int group_sched_in(pmc_event* leader, pmc_cpu_context* cpuctx, pmc_context* ctx) {
    if (leader->state == pmc_state_off) return 0;
    pmc_unit_ops* unit = ctx->unit;
    unit->txn_start(unit);
    if (event_sched_in(leader, cpuctx, ctx)) {
        unit->txn_cancel(unit);
        return -11;
    }
    pmc_event* failed = nullptr;
    list_for_each(n, &leader->siblings) {
        auto* m = container_of(n, pmc_event, group_link);
        if (event_sched_in(m, cpuctx, ctx)) {
            failed = m;
            break;
        }
    }
    // A zero from txn_commit means the group fits as a whole; a commit that fails takes the same
    // way out as a member that fails.
    if (!failed && !unit->txn_commit(unit)) return 0;
    u64 now = ctx->time;
    bool after = false;
    // Members before the failed one are on and must be taken off; the failed one and those after
    // it never ran. With members A, B, C and a failure at B, A is scheduled out while B and C only
    // have their stamps moved. If only the commit failed, no member matches and all are scheduled
    // out.
    list_for_each(n, &leader->siblings) {
        auto* m = container_of(n, pmc_event, group_link);
        if (m == failed) after = true;
        if (after) mark_waiting(m, now);
        else event_sched_out(m, cpuctx, ctx);
    }
    event_sched_out(leader, cpuctx, ctx);
    unit->txn_cancel(unit);
    return -11;
}

void group_sched_out(pmc_event* leader, pmc_cpu_context* cpuctx, pmc_context* ctx) {
    bool was_active = leader->state == pmc_state_active;
    event_sched_out(leader, cpuctx, ctx);
    list_for_each(n, &leader->siblings) event_sched_out(container_of(n, pmc_event, group_link), cpuctx, ctx);
    if (was_active && (leader->attr.flags & pmc_runs_alone)) cpuctx->exclusive = 0;
}

void context_sched_in(pmc_context* ctx, pmc_cpu_context* cpuctx, s32 kinds, task_record*) {
    s32 was = ctx->active_kinds;
    // The kinds are recorded even for a context without events, so that installing into a running
    // task's empty context is recognised as a change to an active one.
    ctx->active_kinds |= kinds;
    if (!ctx->event_count) return;
    // Restarting the stamp leaves the time spent off the CPU out of the context clock, which
    // continues from its old value.
    ctx->time_stamp = pmc_clock();
    if (auto* g = static_cast<pmc_group_state*>(cpuctx->control_group)) g->times[this_cpu_id()].stamp = ctx->time_stamp;
    if ((kinds & sched_pinned) && !(was & sched_pinned)) {
        list_for_each(n, &ctx->pinned_groups) {
            auto* g = container_of(n, pmc_event, group_link);
            if (g->state <= pmc_state_off || !event_matches(g, cpuctx)) continue;
            group_enable_complete(g);
            if (group_may_go_on(g, cpuctx, true)) group_sched_in(g, cpuctx, ctx);
            if (g->state == pmc_state_inactive) {
                // A pinned group that cannot be on the hardware is in error until enabled again.
                group_times_update(g);
                g->state = pmc_state_error;
            }
        }
    }
    if ((kinds & sched_flexible) && !(was & sched_flexible)) {
        bool can_add_hw = true;
        list_for_each(n, &ctx->flexible_groups) {
            auto* g = container_of(n, pmc_event, group_link);
            if (g->state <= pmc_state_off || !event_matches(g, cpuctx)) continue;
            group_enable_complete(g);
            // After a failure only software-only groups, which always fit, are still tried.
            if (group_may_go_on(g, cpuctx, can_add_hw) && group_sched_in(g, cpuctx, ctx)) can_add_hw = false;
        }
    }
}

void context_sched_out(pmc_context* ctx, pmc_cpu_context* cpuctx, s32 kinds) {
    s32 was = ctx->active_kinds;
    ctx->active_kinds &= ~kinds;
    if (!ctx->event_count) return;
    context_time_update(ctx);
    if (!ctx->active_count) return;
    unit_disable(ctx->unit);
    if ((kinds & sched_pinned) && (was & sched_pinned))
        list_for_each(n, &ctx->pinned_groups) group_sched_out(container_of(n, pmc_event, group_link), cpuctx, ctx);
    if ((kinds & sched_flexible) && (was & sched_flexible))
        list_for_each(n, &ctx->flexible_groups) group_sched_out(container_of(n, pmc_event, group_link), cpuctx, ctx);
    unit_enable(ctx->unit);
}

// Both pinned passes come before either flexible one, so a flexible group cannot take a counter
// that a pinned group still needs. A null ctx means no task context takes part.
void events_sched_in(pmc_cpu_context* cpuctx, pmc_context* ctx, task_record* task) {
    context_sched_in(&cpuctx->ctx, cpuctx, sched_pinned, task);
    if (ctx) context_sched_in(ctx, cpuctx, sched_pinned, task);
    context_sched_in(&cpuctx->ctx, cpuctx, sched_flexible, task);
    if (ctx) context_sched_in(ctx, cpuctx, sched_flexible, task);
}

// --- Remote calls ---

namespace {

struct remote_call {
    task_record* task;
    int (*func)(void*);
    void* arg;
    int result;
};

void run_remote(void* p) {
    auto* c = static_cast<remote_call*>(p);
    // The task may have left this CPU between the lookup and the arrival of the call. The step is
    // then not run, and -11 tells the caller to look again.
    if (c->task && current_task() != c->task) {
        c->result = -11;
        return;
    }
    c->result = c->func(c->arg);
}

bool task_is_running(const task_record* t) {
    return t == current_task() || __atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE);
}

}  // namespace

// Zero from a step that returns zero means the change was made on the task's CPU. A negative
// result may only mean that the task was not running, so callers take the context lock and check
// the state before they decide what to do.
int call_on_task_cpu(task_record* task, int (*func)(void*), void* arg) {
    if (!task_is_running(task)) return -3;
    remote_call c = {task, func, arg, -3};
    if (task == current_task()) {
        u32 f = irq_save();
        run_remote(&c);
        irq_restore(f);
        return c.result;
    }
    if (cross_call_one_cpu(task_cpu(task), run_remote, &c, true)) return -3;
    return c.result;
}

int call_on_cpu(int cpu, int (*func)(void*), void* arg) {
    if (cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu)) return -6;
    remote_call c = {nullptr, func, arg, 0};
    if (cpu == this_cpu_id()) {
        u32 f = irq_save();
        run_remote(&c);
        irq_restore(f);
        return c.result;
    }
    if (cross_call_one_cpu(cpu, run_remote, &c, true)) return -6;
    return c.result;
}

// --- Installing, removing, enabling and disabling ---

namespace {

// Takes this CPU's contexts off, runs `change`, puts everything back on in the standard order.
template <typename F>
void with_contexts_off(pmc_context* ctx, F change) {
    pmc_cpu_context* cpuctx = cpu_context_of(ctx->unit, this_cpu_id());
    pmc_context* task_ctx = cpuctx->task_ctx;
    cpu_context_lock(cpuctx, task_ctx);
    unit_disable(ctx->unit);
    if (task_ctx) context_sched_out(task_ctx, cpuctx, sched_both);
    // The context being changed may not be the one this CPU has loaded, for instance when it was
    // only just made for the running task. The old task context's lock is exchanged for the new
    // one's while the CPU context's lock stays held, and the new context becomes the loaded one.
    if (ctx->kind_marker == 0 && ctx != task_ctx) {
        if (task_ctx) spinlock_release(&task_ctx->lock);
        spinlock_acquire(&ctx->lock);
        cpuctx->task_ctx = task_ctx = ctx;
    }
    context_sched_out(&cpuctx->ctx, cpuctx, sched_both);
    // context_sched_out leaves the clock alone in a context without events, so it is advanced
    // here; events added by the change are stamped with the present time.
    context_time_update(ctx);
    change(cpuctx, task_ctx);
    events_sched_in(cpuctx, task_ctx, current_task());
    unit_enable(ctx->unit);
    if (cpuctx->ctx.event_count || (task_ctx && task_ctx->event_count)) rotation_add(cpuctx);
    cpu_context_unlock(cpuctx, task_ctx);
}

int install_step(void* p) {
    auto* e = static_cast<pmc_event*>(p);
    pmc_context* ctx = e->context;
    with_contexts_off(ctx, [&](pmc_cpu_context*, pmc_context*) { event_add_to_context(e, ctx); });
    return 0;
}

int remove_step(void* p) {
    auto* e = static_cast<pmc_event*>(p);
    pmc_context* ctx = e->context;
    pmc_cpu_context* cpuctx = cpu_context_of(ctx->unit, this_cpu_id());
    cpu_context_lock(cpuctx, ctx);
    unit_disable(ctx->unit);
    if (e->leader == e) group_sched_out(e, cpuctx, ctx);
    else event_sched_out(e, cpuctx, ctx);
    event_del_from_context(e, ctx);
    // An emptied task context is unloaded from the CPU and marked inactive, so later changes to it
    // can be made under its lock alone.
    if (!ctx->event_count && ctx == cpuctx->task_ctx) {
        ctx->active_kinds = 0;
        cpuctx->task_ctx = nullptr;
    }
    unit_enable(ctx->unit);
    cpu_context_unlock(cpuctx, ctx);
    return 0;
}

void mark_enabled(pmc_event* e) {
    e->state = pmc_state_inactive;
    // Setting the stamp back by the earlier total makes the new time add to it. With 40 already
    // counted and an enable at 300, the stamp is 260, and at 310 the total reads 50.
    e->enabled_stamp = event_time(e) - e->total_time_enabled;
    list_for_each(n, &e->siblings) {
        auto* m = container_of(n, pmc_event, group_link);
        if (m->state >= pmc_state_inactive) m->enabled_stamp = event_time(m) - m->total_time_enabled;
    }
}

int enable_step(void* p) {
    auto* e = static_cast<pmc_event*>(p);
    pmc_context* ctx = e->context;
    pmc_cpu_context* cpuctx = cpu_context_of(ctx->unit, this_cpu_id());
    // The context may have been switched out since event_enable looked at it. That caller ignores
    // the code and checks the state again itself.
    if (!is_active(ctx)) return -22;
    cpu_context_lock(cpuctx, ctx);
    context_time_update(ctx);
    int rc = 0;
    pmc_event* leader = e->leader;
    if (e->state >= pmc_state_inactive) goto out;
    mark_enabled(e);
    if (!event_matches(e, cpuctx)) {
        if (e->control_group) e->group_enable_deferred = 1;
        goto out;
    }
    // A member goes on only beside an active leader; otherwise it waits as inactive and goes on
    // with the group.
    if (leader != e && leader->state != pmc_state_active) goto out;
    unit_disable(ctx->unit);
    {
        bool ok = group_may_go_on(leader, cpuctx, true);
        if (ok) ok = !(leader == e ? group_sched_in(e, cpuctx, ctx) : event_sched_in(e, cpuctx, ctx));
        if (!ok) {
            // A member that does not fit takes its whole group off, since a group is never left on
            // in part.
            if (leader != e) group_sched_out(leader, cpuctx, ctx);
            if (leader->attr.flags & pmc_must_run) {
                group_times_update(leader);
                leader->state = pmc_state_error;
            }
        }
    }
    unit_enable(ctx->unit);
out:
    cpu_context_unlock(cpuctx, ctx);
    return rc;
}

int disable_step(void* p) {
    auto* e = static_cast<pmc_event*>(p);
    pmc_context* ctx = e->context;
    pmc_cpu_context* cpuctx = cpu_context_of(ctx->unit, this_cpu_id());
    if (ctx->kind_marker == 0 && cpuctx->task_ctx != ctx) return -22;
    cpu_context_lock(cpuctx, ctx);
    if (e->state >= pmc_state_inactive) {
        context_time_update(ctx);
        // The totals are settled while the event still counts as enabled; once it is off,
        // times_update would skip it.
        group_times_update(e);
        unit_disable(ctx->unit);
        if (e->leader == e) group_sched_out(e, cpuctx, ctx);
        else event_sched_out(e, cpuctx, ctx);
        unit_enable(ctx->unit);
        e->state = pmc_state_off;
    }
    cpu_context_unlock(cpuctx, ctx);
    return 0;
}

}  // namespace

void event_install(pmc_context* ctx, pmc_event* e, int cpu) {
    // Set before any call, because install_step finds the context through the event.
    e->context = ctx;
    if (ctx->kind_marker == 1) {
        call_on_cpu(cpu, install_step, e);
        return;
    }
    for (;;) {
        if (!call_on_task_cpu(ctx->task, install_step, e)) return;
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        // An active context after a failed call means the task started running in between, so the
        // cross call is tried again. If it is inactive, the lock held here keeps it so while the
        // lists change.
        if (is_active(ctx)) {
            spinlock_release_irqrestore(&ctx->lock, f);
            continue;
        }
        event_add_to_context(e, ctx);
        spinlock_release_irqrestore(&ctx->lock, f);
        return;
    }
}

void event_remove_from_context(pmc_event* e) {
    pmc_context* ctx = e->context;
    if (ctx->kind_marker == 1) {
        call_on_cpu(e->cpu >= 0 ? e->cpu : this_cpu_id(), remove_step, e);
        return;
    }
    for (;;) {
        if (ctx->task && !call_on_task_cpu(ctx->task, remove_step, e)) return;
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        // A context without a task has no CPU to call, so it is handled here even if marked
        // active; looping for it would never end.
        if (is_active(ctx) && ctx->task) {
            spinlock_release_irqrestore(&ctx->lock, f);
            continue;
        }
        event_del_from_context(e, ctx);
        spinlock_release_irqrestore(&ctx->lock, f);
        return;
    }
}

void event_enable(pmc_event* e) {
    pmc_context* ctx = e->context;
    if (ctx->kind_marker == 1) {
        call_on_cpu(e->cpu, enable_step, e);
        return;
    }
    for (;;) {
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        if (e->state >= pmc_state_inactive) {
            spinlock_release_irqrestore(&ctx->lock, f);
            return;
        }
        // Clearing the error first lets the test at the end of the loop tell the outcomes apart:
        // still off means the step did not run, while a pinned event that failed is in error again
        // and ends the loop.
        if (e->state == pmc_state_error) e->state = pmc_state_off;
        if (!is_active(ctx)) {
            mark_enabled(e);
            spinlock_release_irqrestore(&ctx->lock, f);
            return;
        }
        spinlock_release_irqrestore(&ctx->lock, f);
        call_on_task_cpu(ctx->task, enable_step, e);
        f = spinlock_acquire_irqsave(&ctx->lock);
        bool again = is_active(ctx) && e->state == pmc_state_off;
        spinlock_release_irqrestore(&ctx->lock, f);
        if (!again) return;
    }
}

void event_disable(pmc_event* e) {
    pmc_context* ctx = e->context;
    if (ctx->kind_marker == 1) {
        call_on_cpu(e->cpu, disable_step, e);
        return;
    }
    for (;;) {
        call_on_task_cpu(ctx->task, disable_step, e);
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        // Still active here means the step missed the task, which has since been running, so the
        // call is repeated. A waiting event needs no CPU and is switched off below, and one the
        // step has already switched off passes both tests.
        if (e->state == pmc_state_active && is_active(ctx)) {
            spinlock_release_irqrestore(&ctx->lock, f);
            continue;
        }
        if (e->state == pmc_state_inactive) {
            group_times_update(e);
            e->state = pmc_state_off;
        }
        spinlock_release_irqrestore(&ctx->lock, f);
        return;
    }
}

}  // namespace kern
