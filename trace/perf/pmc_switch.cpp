// Following the running task: contexts leave and join the CPU at task switches, the tick
// releases throttled events and rotates flexible groups that do not all fit, and a CPU going
// down (or a reboot) clears its contexts.
#include "base/hw.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "base/assertion.h"
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_ring.h"
#include "trace/perf/pmc_group.h"

namespace kern {

namespace {

pmc_context* task_context(task_record* t, int index) { return static_cast<pmc_context*>(t->event_contexts[index]); }

pmc_cpu_context* cpu_ctx_here(pmc_context* ctx) { return cpu_context_of(ctx->unit, this_cpu_id()); }

// The branch records a CPU-wide event samples still hold the previous task's branches; the
// next task's samples must not carry them.
void branch_stacks_flush() {
    irq_guard guard;
    list_for_each(n, &pmc_units) {
        auto* u = container_of(n, pmc_unit_ops, link);
        if (!u->flush_branch_stack || !cpu_context_of(u, this_cpu_id())->ctx.branch_event_count) continue;
        unit_disable(u);
        u->flush_branch_stack();
        unit_enable(u);
    }
}

// The tick's pass over a context (its lock held, the unit disabled): events throttled on this
// CPU start again, and frequency events get the period their count over the last tick asks for.
constexpr u64 tick_ns = 10000000;

void tick_pass(pmc_context* ctx, bool unthrottle) {
    if (!unthrottle && !ctx->frequency_count) return;
    unit_disable(ctx->unit);
    list_for_each(n, &ctx->event_list) {
        auto* e = container_of(n, pmc_event, context_link);
        if (e->state != pmc_state_active || (e->cpu != -1 && e->cpu != this_cpu_id())) continue;
        if (unthrottle && e->hw.interrupts == hw_throttled) {
            e->hw.interrupts = 0;
            event_throttle_record(e, 1);
            e->unit->start(e, 0);
        }
        if (!(e->attr.flags & pmc_by_frequency) || !e->attr.period_or_frequency) continue;
        e->unit->stop(e, unit_flag_update);
        u64 count = __atomic_load_n(&e->count, __ATOMIC_RELAXED);
        s64 delta = s64(count - e->hw.frequency_count_stamp);
        e->hw.frequency_count_stamp = count;
        if (delta > 0) event_period_adapt(e, tick_ns, u64(delta), false);
        e->unit->start(e, delta > 0 ? unit_flag_reload : 0);
    }
    unit_enable(ctx->unit);
}

void rotate(pmc_cpu_context* cpuctx) {
    pmc_context* ctx = cpuctx->task_ctx;
    bool cpu_full = cpuctx->ctx.event_count && cpuctx->ctx.active_count != cpuctx->ctx.event_count;
    bool task_full = ctx && ctx->event_count && ctx->active_count != ctx->event_count;
    if (!cpu_full && !task_full) return;
    cpu_context_lock(cpuctx, ctx);
    unit_disable(cpuctx->ctx.unit);
    context_sched_out(&cpuctx->ctx, cpuctx, sched_flexible);
    if (ctx) context_sched_out(ctx, cpuctx, sched_flexible);
    // The first flexible group goes last, so that each group gets its turn at the front.
    for (pmc_context* c : {&cpuctx->ctx, ctx}) {
        if (c && !c->rotation_disabled && !list_empty(&c->flexible_groups))
            list_move_tail(c->flexible_groups.next, &c->flexible_groups);
    }
    events_sched_in(cpuctx, ctx, current_task());
    unit_enable(cpuctx->ctx.unit);
    cpu_context_unlock(cpuctx, ctx);
}

u64 tick_count;

}  // namespace

namespace {

// Copies of one parent context, neither pinned by an installer: the same events in the same
// order, so the tasks may simply trade them.
bool contexts_equivalent(const pmc_context* a, const pmc_context* b) {
    return a->parent_context && a->parent_context == b->parent_context &&
           a->parent_generation == b->parent_generation && !a->pin_count && !b->pin_count;
}

// Counts that fold into the parent per task (inherit_counts) must stay with their task: the
// paired events trade counts and times.
void inherited_counts_swap(pmc_context* ctx, pmc_context* next) {
    context_time_update(ctx);
    list_node* a = ctx->event_list.next;
    list_node* b = next->event_list.next;
    for (; a != &ctx->event_list && b != &next->event_list; a = a->next, b = b->next) {
        auto* e = container_of(a, pmc_event, context_link);
        auto* f = container_of(b, pmc_event, context_link);
        if (!(e->attr.flags & pmc_inherit_counts)) continue;
        if (e->state == pmc_state_active) e->unit->read(e);
        times_update(e);
        u64 count = e->count, enabled = e->total_time_enabled, running = e->total_time_running;
        e->count = f->count;
        e->total_time_enabled = f->total_time_enabled;
        e->total_time_running = f->total_time_running;
        f->count = count;
        f->total_time_enabled = enabled;
        f->total_time_running = running;
        event_user_page_update(e);
        event_user_page_update(f);
    }
}

// True when the two tasks traded their contexts of this kind: nothing leaves the CPU.
bool contexts_swap(task_record* task, task_record* next, int i) {
    pmc_context* ctx = task_context(task, i);
    pmc_context* next_ctx = next ? task_context(next, i) : nullptr;
    if (!next_ctx || next_ctx == ctx || !contexts_equivalent(ctx, next_ctx)) return false;
    spinlock_acquire(&ctx->lock);
    spinlock_acquire(&next_ctx->lock);
    bool swap = contexts_equivalent(ctx, next_ctx);
    if (swap) {
        if (ctx->counting_inherit_count) inherited_counts_swap(ctx, next_ctx);
        task->event_contexts[i] = next_ctx;
        next->event_contexts[i] = ctx;
        ctx->task = next;
        next_ctx->task = task;
    }
    spinlock_release(&next_ctx->lock);
    spinlock_release(&ctx->lock);
    return swap;
}

}  // namespace

void event_switch_out_hook(task_record* task, task_record* next) {
    for (int i = 0; i < 2; i++) {
        pmc_context* ctx = task_context(task, i);
        if (!ctx) continue;
        pmc_cpu_context* cpuctx = cpu_ctx_here(ctx);
        if (!cpuctx->task_ctx) continue;
        if (contexts_swap(task, next, i)) continue;
        spinlock_acquire(&ctx->lock);
        context_sched_out(ctx, cpuctx, sched_both);
        if (cpuctx->task_ctx == ctx) cpuctx->task_ctx = nullptr;
        spinlock_release(&ctx->lock);
    }
    if (pmc_group_events[this_cpu_id()] && pmc_group_of_task(task) != pmc_group_of_task(next))
        group_switch(task, group_switch_out);
}

void event_context_switch_hook(task_record* previous, task_record* task) {
    for (int i = 0; i < 2; i++) {
        pmc_context* ctx = task_context(task, i);
        if (!ctx) continue;
        pmc_cpu_context* cpuctx = cpu_ctx_here(ctx);
        if (cpuctx->task_ctx == ctx) continue;
        cpu_context_lock(cpuctx, ctx);
        unit_disable(ctx->unit);
        context_sched_out(&cpuctx->ctx, cpuctx, sched_flexible);
        if (ctx->event_count) cpuctx->task_ctx = ctx;
        events_sched_in(cpuctx, cpuctx->task_ctx, task);
        unit_enable(ctx->unit);
        cpu_context_unlock(cpuctx, ctx);
        rotation_add(cpuctx);
    }
    if (pmc_group_events[this_cpu_id()] && pmc_group_of_task(previous) != pmc_group_of_task(task))
        group_switch(task, group_switch_in);
    if (pmc_branch_events[this_cpu_id()] && previous != task) branch_stacks_flush();
}

void event_tick_hook() {
    int cpu = this_cpu_id();
    this_cpu(pmc_throttle_sequence)++;
    // Without events on this CPU the tick has nothing to do.
    if (list_empty(rotation_list(cpu)) && !this_cpu(pmc_throttled_count)) return;
    KERN_ASSERT_WARN(!irqs_enabled());
    s32 throttled = this_cpu(pmc_throttled_count);
    this_cpu(pmc_throttled_count) = 0;
    tick_count++;
    list_for_each_safe(n, tmp, rotation_list(cpu)) {
        auto* cpuctx = container_of(n, pmc_cpu_context, rotation_link);
        pmc_context* ctx = cpuctx->task_ctx;
        spinlock_acquire(&cpuctx->ctx.lock);
        tick_pass(&cpuctx->ctx, throttled);
        spinlock_release(&cpuctx->ctx.lock);
        if (ctx) {
            spinlock_acquire(&ctx->lock);
            tick_pass(ctx, throttled);
            spinlock_release(&ctx->lock);
        }
        if (!cpuctx->ctx.event_count && !(ctx && ctx->event_count)) {
            list_del_init(&cpuctx->rotation_link);
            continue;
        }
        if (cpuctx->rotation_interval == 1 || tick_count % u64(cpuctx->rotation_interval) == 0) rotate(cpuctx);
    }
}

namespace {

int clear_step(void* p) {
    auto* cpuctx = static_cast<pmc_cpu_context*>(p);
    list_del_init(&cpuctx->rotation_link);
    pmc_context* ctx = &cpuctx->ctx;
    spinlock_acquire(&ctx->lock);
    unit_disable(ctx->unit);
    for (list_node* l : {&ctx->pinned_groups, &ctx->flexible_groups}) {
        while (!list_empty(l)) {
            auto* g = container_of(l->next, pmc_event, group_link);
            group_sched_out(g, cpuctx, ctx);
            list_for_each(m, &g->siblings) event_del_from_context(container_of(m, pmc_event, group_link), ctx);
            event_del_from_context(g, ctx);
        }
    }
    ctx->active_kinds = 0;
    unit_enable(ctx->unit);
    spinlock_release(&ctx->lock);
    return 0;
}

}  // namespace

void cpu_contexts_clear(int cpu) {
    list_for_each(n, &pmc_units) {
        auto* u = container_of(n, pmc_unit_ops, link);
        pmc_cpu_context* cpuctx = cpu_context_of(u, cpu);
        if (cpuctx->unique_unit != u) continue;
        mutex_acquire(&cpuctx->ctx.mutex);
        call_on_cpu(cpu, clear_step, cpuctx);
        mutex_release(&cpuctx->ctx.mutex);
    }
}

int events_reboot_clear() {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) cpu_contexts_clear(cpu);
    return 1;
}

}  // namespace kern
