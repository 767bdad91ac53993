// Inheritance: a new task gets copies of its parent's events marked to_children, each pointing
// at the top-most event; at exit a copy's counts and times fold back into that event.
//
//   opener's event E <- child's copy C1 <- (grandchild's copy points at E, not at C1)
#include "base/hw.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "base/assertion.h"
#include "trace/perf/pmc.h"

namespace kern {

namespace {

pmc_context*& slot(task_record* t, int index) { return reinterpret_cast<pmc_context*&>(t->event_contexts[index]); }

pmc_context* child_context(task_record* child, int index, pmc_unit_ops* unit) {
    if (pmc_context* c = slot(child, index)) return c;
    auto* c = static_cast<pmc_context*>(sized_alloc(sizeof(pmc_context), alloc_kernel | alloc_zero));
    if (!c) return nullptr;
    spinlock_init(&c->lock, "pmc_context.lock");
    mutex_init(&c->mutex);
    list_init(&c->pinned_groups);
    list_init(&c->flexible_groups);
    list_init(&c->event_list);
    c->refs = 1;
    c->unit = unit;
    task_record_get(child);
    c->task = child;
    slot(child, index) = c;
    return c;
}

bool ref_not_zero(pmc_event* e) {
    long r = __atomic_load_n(&e->refs, __ATOMIC_RELAXED);
    while (r)
        if (__atomic_compare_exchange_n(&e->refs, &r, r + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    return false;
}

// The copy, none when the top-most event is going away, or an error value.
pmc_event* event_copy(pmc_event* pe, task_record* child, pmc_event* leader, pmc_context* cctx) {
    pmc_event* top = pe->parent ? pe->parent : pe;
    pmc_event* ce = event_alloc(&pe->attr, pe->cpu, child, leader, top, pe->overflow_handler, pe->handler_context);
    if (is_err(ce)) return ce;
    if (!ref_not_zero(top)) {
        event_free(ce);
        return nullptr;
    }
    context_get(cctx);
    ce->state = pe->state >= pmc_state_inactive ? pmc_state_inactive : pmc_state_off;
    if (pe->attr.flags & pmc_by_frequency) {
        ce->hw.sample_period = ce->hw.last_period = pe->hw.sample_period;
        ce->hw.period_left = s64(pe->hw.sample_period);
    }
    ce->context = cctx;
    event_sizes_compute(ce);
    u32 f = spinlock_acquire_irqsave(&cctx->lock);
    event_add_to_context(ce, cctx);
    spinlock_release_irqrestore(&cctx->lock, f);
    mutex_acquire(&top->child_mutex);
    list_add_tail(&ce->child_link, &top->child_list);
    mutex_release(&top->child_mutex);
    return ce;
}

int group_copy(pmc_event* leader, task_record* child, int index, pmc_context* pctx, bool* all) {
    if (!(leader->attr.flags & pmc_to_children)) {
        *all = false;
        return 0;
    }
    pmc_context* cctx = child_context(child, index, pctx->unit);
    if (!cctx) return -12;
    pmc_event* cl = event_copy(leader, child, nullptr, cctx);
    if (is_err(cl)) {
        *all = false;
        return int(ptr_err(cl));
    }
    if (!cl) return 0;
    list_for_each(n, &leader->siblings) {
        pmc_event* cm = event_copy(container_of(n, pmc_event, group_link), child, cl, cctx);
        if (is_err(cm)) {
            *all = false;
            return int(ptr_err(cm));
        }
    }
    return 0;
}

int context_copy(task_record* child, int index) {
    task_record* parent = current_task();
    pmc_context* pctx = slot(parent, index);
    if (!pctx) return 0;
    u32 f = spinlock_acquire_irqsave(&pctx->lock);
    pctx->pin_count++;
    context_get(pctx);
    spinlock_release_irqrestore(&pctx->lock, f);
    mutex_acquire(&pctx->mutex);
    bool all = true;
    int rc = 0;
    list_for_each(n, &pctx->pinned_groups) {
        if ((rc = group_copy(container_of(n, pmc_event, group_link), child, index, pctx, &all))) break;
    }
    if (!rc) {
        f = spinlock_acquire_irqsave(&pctx->lock);
        pctx->rotation_disabled = 1;
        spinlock_release_irqrestore(&pctx->lock, f);
        list_for_each(n, &pctx->flexible_groups) {
            if ((rc = group_copy(container_of(n, pmc_event, group_link), child, index, pctx, &all))) break;
        }
        f = spinlock_acquire_irqsave(&pctx->lock);
        pctx->rotation_disabled = 0;
        spinlock_release_irqrestore(&pctx->lock, f);
    }
    f = spinlock_acquire_irqsave(&pctx->lock);
    pmc_context* cctx = slot(child, index);
    if (cctx && all && !rc) {
        // A context whose every group was copied is a clone: switches between the two tasks
        // may swap contexts instead of scheduling.
        if (pctx->parent_context) {
            cctx->parent_context = pctx->parent_context;
            cctx->parent_generation = pctx->parent_generation;
        } else {
            cctx->parent_context = pctx;
            cctx->parent_generation = pctx->generation;
        }
        context_get(cctx->parent_context);
    }
    pctx->pin_count--;
    spinlock_release_irqrestore(&pctx->lock, f);
    mutex_release(&pctx->mutex);
    context_put(pctx);
    return rc;
}

void fold_into_parent(pmc_event* e) {
    pmc_event* parent = e->parent;
    u64 count = __atomic_load_n(&e->count, __ATOMIC_RELAXED) + __atomic_load_n(&e->child_count, __ATOMIC_RELAXED);
    __atomic_add_fetch(&parent->child_count, count, __ATOMIC_RELAXED);
    __atomic_add_fetch(&parent->child_time_enabled, e->total_time_enabled + e->child_time_enabled, __ATOMIC_RELAXED);
    __atomic_add_fetch(&parent->child_time_running, e->total_time_running + e->child_time_running, __ATOMIC_RELAXED);
    mutex_acquire(&parent->child_mutex);
    list_del_init(&e->child_link);
    mutex_release(&parent->child_mutex);
    // The copy keeps its parent pointer: it tells event_free that the copy counted in no
    // global users.
    event_ref_put(parent);
}

// Takes one leader (and, for a copy, its group) out of a context no task runs any more.
void exit_teardown(pmc_event* e, pmc_context* ctx, bool fold) {
    u32 f = spinlock_acquire_irqsave(&ctx->lock);
    if (e->parent) group_detach(e);
    event_del_from_context(e, ctx);
    spinlock_release_irqrestore(&ctx->lock, f);
    if (!e->parent) return;
    if (fold) fold_into_parent(e);
    else {
        pmc_event* parent = e->parent;
        mutex_acquire(&parent->child_mutex);
        list_del_init(&e->child_link);
        mutex_release(&parent->child_mutex);
        event_ref_put(parent);
    }
    event_free(e);
}

void context_empty(pmc_context* ctx, bool fold) {
    mutex_acquire(&ctx->mutex);
    for (;;) {
        list_node* l = !list_empty(&ctx->pinned_groups) ? &ctx->pinned_groups : &ctx->flexible_groups;
        if (list_empty(l)) break;
        exit_teardown(container_of(l->next, pmc_event, group_link), ctx, fold);
    }
    mutex_release(&ctx->mutex);
}

}  // namespace

int event_task_init(task_record* child) {
    child->event_contexts[0] = child->event_contexts[1] = nullptr;
    mutex_init(&child->event_mutex);
    list_init(&child->event_list);
    for (int i = 0; i < 2; i++)
        if (int rc = context_copy(child, i)) return rc;
    return 0;
}

void event_task_exit(task_record* task) {
    mutex_acquire(&task->event_mutex);
    list_for_each_safe(n, tmp, &task->event_list) {
        auto* e = container_of(n, pmc_event, owner_link);
        list_del_init(&e->owner_link);
        __atomic_store_n(&e->owner, nullptr, __ATOMIC_RELEASE);
    }
    mutex_release(&task->event_mutex);
    for (int i = 0; i < 2; i++) {
        pmc_context* ctx = slot(task, i);
        if (!ctx) continue;
        u32 f = irq_save();
        pmc_cpu_context* cpuctx = cpu_context_of(ctx->unit, this_cpu_id());
        cpu_context_lock(cpuctx, ctx);
        if (cpuctx->task_ctx == ctx) {
            context_sched_out(ctx, cpuctx, sched_both);
            cpuctx->task_ctx = nullptr;
        }
        __atomic_store_n(&task->event_contexts[i], nullptr, __ATOMIC_RELEASE);
        if (ctx->parent_context) {
            context_put(ctx->parent_context);
            ctx->parent_context = nullptr;
        }
        ctx->active_kinds = 0;
        cpu_context_unlock(cpuctx, ctx);
        irq_restore(f);
        context_empty(ctx, true);
        context_put(ctx);
    }
}

void event_task_contexts_free(task_record* task) {
    for (int i = 0; i < 2; i++) {
        pmc_context* ctx = slot(task, i);
        if (!ctx) continue;
        context_empty(ctx, false);
        slot(task, i) = nullptr;
        context_put(ctx);
    }
}

void event_task_contexts_check_gone(task_record* task) {
    for (int i = 0; i < 2; i++) KERN_ASSERT_WARN(!task->event_contexts[i]);
}


void event_exec_enable(task_record* task) {
    mutex_acquire(&task->event_mutex);
    list_for_each(n, &task->event_list) {
        auto* e = container_of(n, pmc_event, owner_link);
        if (e->attr.flags & pmc_enable_at_exec) {
            e->attr.flags &= ~pmc_enable_at_exec;
            event_enable(e);
        }
    }
    mutex_release(&task->event_mutex);
}

}  // namespace kern
