// Grace periods without a thread of their own: a CPU that needs one starts it from soft
// interrupt 9, every CPU notes its quiescent states from the tick and the context switch and
// reports them up the node tree, and forcing passes find idle and offline CPUs quiescent
// through their idle counters. The last report ends the grace period and may start the next.
//
// Locks: the set-up lock is taken with no node lock held, node locks inside it; the forcing
// lock before the root lock; up the tree a child's lock is released before its parent's is
// taken. All with interrupts off.
#include "sched/rcu/rcu_tree.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_trace.h"

#include <climits>

#include "base/hw.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/wait.h"

namespace kern {

s32 rcu_batch_limit = 10;
s32 rcu_queue_high_mark = 10000;
s32 rcu_queue_low_mark = 100;

namespace {

rcu_cpu_flavour_data preempt_data[max_cpus], sched_data[max_cpus], deferred_data[max_cpus];

constexpr rcu_flavour_state flavour_boot_state(rcu_flavour_state* self, rcu_cpu_flavour_data* data,
                                               const char* name) {
    rcu_flavour_state s{};
    s.nodes[0].lock = SPINLOCK_INIT("rcu_node");
    s.nodes[0].lowest_cpu = 0;
    s.nodes[0].highest_cpu = max_cpus - 1;
    s.nodes[0].blocked = {&self->nodes[0].blocked, &self->nodes[0].blocked};
    s.level_first[0] = &self->nodes[0];
    s.data = data;
    s.setup_lock = SPINLOCK_INIT("rcu_setup");
    s.force_lock = SPINLOCK_INIT("rcu_force");
    // Numbers start just below the wrap so that code comparing them without signed
    // differences fails early.
    s.gp_number = s.completed = s.nodes[0].gp_number = s.nodes[0].completed = 0xfffffed4u;
    s.name = name;
    return s;
}

bool passed(u32 now, u32 time) { return s32(now - time) > 0; }
template <typename T> T ld(const T& x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }

rcu_cpu_flavour_data* this_data(rcu_flavour_state* fl) { return rcu_data_of(fl, this_cpu_id()); }

void node_lock(rcu_node_record* n) { spinlock_raw_acquire(&n->lock); }
void node_unlock(rcu_node_record* n) { spinlock_raw_release(&n->lock); }

bool has_done(const rcu_cpu_flavour_data* d) { return d->tail[rcu_seg_done] != &d->list; }

// Callbacks behind the done segment (behind the waiting one while the CPU has not yet seen
// the last end: those become ready when it does), and no grace period running.
bool cpu_needs_gp(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    int seg = ld(fl->completed) != d->completed_seen ? rcu_seg_waiting : rcu_seg_done;
    return *d->tail[seg] && !rcu_gp_in_progress(fl);
}

void data_init(rcu_flavour_state* fl, rcu_cpu_flavour_data* d, int cpu) {
    d->list = nullptr;
    for (auto& t : d->tail) t = &d->list;
    d->node = &fl->nodes[0];
    d->bit = 1u << (cpu - d->node->lowest_cpu);
    d->completed_seen = d->gp_seen = d->passed_gp = ld(fl->completed);
    d->batch_limit = rcu_batch_limit;
    d->idle = &rcu_idle_counters_of_cpu[cpu];
    d->preemptible = fl == &rcu_preempt_state;
    d->cpu = cpu;
    d->flavour = fl;
}

void queue_next(rcu_cpu_flavour_data* d, rcu_callback_head* head, bool lazy) {
    *d->tail[rcu_seg_next] = head;
    d->tail[rcu_seg_next] = &head->next;
    d->count++;
    if (lazy) d->lazy_count++;
}

// Before the scheduler runs (and in host tests whose threads stand for CPUs without tasks)
// queueing and running go under one lock: those threads may share a CPU's records.
spinlock boot_lock = SPINLOCK_INIT("rcu_boot");

void boot_defer(rcu_flavour_state* fl, rcu_callback_head* head, bool lazy) {
    u32 flags = spinlock_acquire_irqsave(&boot_lock);
    rcu_cpu_flavour_data* d = this_data(fl);
    if (!d->tail[rcu_seg_next]) data_init(fl, d, this_cpu_id());
    queue_next(d, head, lazy);
    spinlock_release_irqrestore(&boot_lock, flags);
    if (rcu_boot_reader_inside()) rcu_boot_callbacks_later();
    else rcu_boot_callbacks_run();
}

// Node lock held: the segments move one step when the node's completed number is news.
void advance_if_ended(rcu_node_record* node, rcu_cpu_flavour_data* d) {
    if (d->completed_seen == node->completed) return;
    d->tail[rcu_seg_done] = d->tail[rcu_seg_waiting];
    d->tail[rcu_seg_waiting] = d->tail[rcu_seg_next_ready];
    d->tail[rcu_seg_next_ready] = d->tail[rcu_seg_next];
    d->completed_seen = node->completed;
    if (s32(d->gp_seen - d->completed_seen) < 0) d->gp_seen = d->completed_seen;
    if (!(node->owed_mask & d->bit)) d->report_owed = 0;
}

// Node lock held: a new grace period asks this CPU for a quiescent state when it owes one.
void take_new_gp(rcu_node_record* node, rcu_cpu_flavour_data* d) {
    if (d->gp_seen == node->gp_number) return;
    d->gp_seen = node->gp_number;
    if (node->owed_mask & d->bit) {
        d->report_owed = 1;
        d->passed = 0;
    } else {
        d->report_owed = 0;
    }
}

// Interrupts off; the node lock is only tried.
void cpu_sees_end(rcu_cpu_flavour_data* d) {
    rcu_node_record* node = d->node;
    if (d->completed_seen == ld(node->completed) || !spinlock_raw_try_acquire(&node->lock)) return;
    advance_if_ended(node, d);
    node_unlock(node);
}

bool cpu_sees_new_gp(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    if (d->gp_seen == ld(fl->gp_number)) return false;
    rcu_node_record* node = d->node;
    if (spinlock_raw_try_acquire(&node->lock)) {
        take_new_gp(node, d);
        node_unlock(node);
    }
    return true;
}

// Root lock held, interrupts off; releases the root lock.
void start_gp(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    rcu_node_record* root = &fl->nodes[0];
    if (!ld(rcu_scheduler_fully_started) || !cpu_needs_gp(fl, d)) {
        node_unlock(root);
        return;
    }
    if (fl->forcing_active) {
        fl->wanted_during_forcing = 1;
        node_unlock(root);
        return;
    }
    __atomic_store_n(&fl->gp_number, fl->gp_number + 1, __ATOMIC_RELEASE);
    KERN_WARN_ONCE_IF(fl->phase == 1);
    fl->phase = 1;
    u32 now = rcu_now();
    fl->next_force_time = now + 3;
    fl->gp_start = now;
    fl->stall_check_time = now + rcu_stall_ticks();
    node_unlock(root);
    spinlock_raw_acquire(&fl->setup_lock);
    for (rcu_node_record& n : fl->nodes) {  // breadth first
        node_lock(&n);
        KERN_WARN_ONCE_IF(n.first_blocking);
        if (!list_empty(&n.blocked)) n.first_blocking = n.blocked.next;
        KERN_WARN_ONCE_IF(n.owed_mask);
        n.owed_mask = n.online_mask;
        n.gp_number = fl->gp_number;
        n.completed = fl->completed;
        if (&n == d->node) {
            advance_if_ended(&n, d);
            d->tail[rcu_seg_waiting] = d->tail[rcu_seg_next_ready] = d->tail[rcu_seg_next];
            take_new_gp(&n, d);
            d->ticks_this_gp = 0;
        }
        node_unlock(&n);
    }
    node_lock(root);
    fl->phase = 2;
    node_unlock(root);
    spinlock_raw_release(&fl->setup_lock);
}

void report_cpu_qs(rcu_flavour_state* fl, rcu_cpu_flavour_data* d, u32 gp) {
    u32 flags = irq_save();
    rcu_node_record* node = d->node;
    node_lock(node);
    if (gp != node->gp_number || node->completed == node->gp_number) {
        d->passed = 0;  // noted for an older grace period
        node_unlock(node);
    } else if (!(node->owed_mask & d->bit)) {
        node_unlock(node);
    } else {
        d->report_owed = 0;
        d->tail[rcu_seg_next_ready] = d->tail[rcu_seg_next];
        rcu_report_up(fl, d->bit, node);
    }
    irq_restore(flags);
}

void cb_invoke(rcu_callback_head* h) {
    uptr f = reinterpret_cast<uptr>(h->func);
    // A "function" below 4096 is the head's offset in an object to free.
    if (f < 4096) object_free(reinterpret_cast<char*>(h) - f);
    else h->func(h);
}

void batch_run(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    KERN_WARN_ONCE_IF(!cpu_is_online(d->cpu));
    u32 flags = irq_save();
    rcu_callback_head** done_tail = d->tail[rcu_seg_done];
    rcu_callback_head* list = d->list;
    d->list = *done_tail;
    *done_tail = nullptr;
    for (auto& t : d->tail)
        if (t == done_tail) t = &d->list;
    irq_restore(flags);

    s32 ran = 0, lazy = 0;
    rcu_callback_head* h = list;
    task_record* idle = cpu_idle_task(d->cpu);
    while (h) {
        rcu_callback_head* next = h->next;
        if (reinterpret_cast<uptr>(h->func) < 4096) lazy++;
        cb_invoke(h);
        h = next;
        if (++ran >= d->batch_limit && (need_resched() || current_task() != idle)) break;
    }

    flags = irq_save();
    d->lazy_count -= lazy;
    d->count -= ran;
    d->total_run += u32(ran);
    if (h) {  // the rest goes back in front; its end is still the old done tail
        *done_tail = d->list;
        for (auto& t : d->tail)
            if (t == &d->list) t = done_tail;
        d->list = h;
    }
    if (d->batch_limit == INT_MAX && d->count <= rcu_queue_low_mark) d->batch_limit = rcu_batch_limit;
    if (d->count == 0 && d->count_at_last_force != 0) {
        d->count_at_last_force = 0;
        d->force_snapshot = fl->force_passes;
    } else if (d->count < d->count_at_last_force - rcu_queue_high_mark) {
        d->count_at_last_force = d->count;
    }
    irq_restore(flags);
    if (has_done(d)) deferred_raise(deferred_vec_rcu);
}

// One sweep of the leaves for a forcing pass (root lock not held). check: the later passes.
void force_sweep(rcu_flavour_state* fl, bool check) {
    for (rcu_node_record& n : fl->nodes) {
        node_lock(&n);
        if (!rcu_gp_in_progress(fl)) {
            node_unlock(&n);
            return;
        }
        u32 mask = 0;
        for (int cpu = n.lowest_cpu; cpu <= n.highest_cpu; cpu++) {
            u32 bit = 1u << (cpu - n.lowest_cpu);
            if (!(n.owed_mask & bit)) continue;
            rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            u32 c = __atomic_load_n(&d->idle->counter, __ATOMIC_SEQ_CST);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            if (!check) {
                d->idle_snapshot = c;
                if (!(c & 1)) mask |= bit;
            } else if (!(c & 1) || c - d->idle_snapshot >= 2) {
                d->found_idle++;
                mask |= bit;
            } else if (!cpu_is_online(cpu) && s32(rcu_now() - fl->gp_start) >= 3) {
                d->found_offline++;
                mask |= bit;
            }
        }
        if (mask) rcu_report_up(fl, mask, &n);
        else node_unlock(&n);
    }
}

}  // namespace

rcu_flavour_state rcu_preempt_state = flavour_boot_state(&rcu_preempt_state, preempt_data, "preemptible");
rcu_flavour_state rcu_sched_state = flavour_boot_state(&rcu_sched_state, sched_data, "scheduler");
rcu_flavour_state rcu_deferred_state = flavour_boot_state(&rcu_deferred_state, deferred_data, "soft-interrupt");

void rcu_state_reset() {
    for (rcu_flavour_state* fl : {&rcu_preempt_state, &rcu_sched_state, &rcu_deferred_state}) {
        rcu_cpu_flavour_data* data = fl->data;
        const char* name = fl->name;
        *fl = flavour_boot_state(fl, data, name);
        for (int c = 0; c < max_cpus; c++) data[c] = {};
    }
    for (auto& c : rcu_idle_counters_of_cpu) c = {rcu_task_nesting_leave, 0, 1};
}

void rcu_cpu_online(int cpu) {
    for (rcu_flavour_state* fl : {&rcu_sched_state, &rcu_deferred_state, &rcu_preempt_state}) {
        u32 flags = irq_save();
        rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
        rcu_node_record* root = &fl->nodes[0];
        node_lock(root);
        if (!d->tail[rcu_seg_next]) data_init(fl, d, cpu);
        d->has_been_online = 1;
        root->online_mask |= d->bit;
        node_unlock(root);
        irq_restore(flags);
    }
}

// A dead CPU leaves the grace periods: it owes no quiescent state from now on (what it owed
// the current one is reported for it), and its callbacks, whatever their segment, wait for a
// whole new grace period at the end of this CPU's list.
void rcu_cpu_dead(int cpu) {
    for (rcu_flavour_state* fl : {&rcu_sched_state, &rcu_deferred_state, &rcu_preempt_state}) {
        u32 flags = irq_save();
        rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
        rcu_cpu_flavour_data* here = this_data(fl);
        if (!here->tail[rcu_seg_next]) data_init(fl, here, this_cpu_id());
        rcu_node_record* root = &fl->nodes[0];
        node_lock(root);
        if (d->tail[rcu_seg_next] && d->list) {
            *here->tail[rcu_seg_next] = d->list;
            here->tail[rcu_seg_next] = d->tail[rcu_seg_next];
            here->count += d->count;
            here->lazy_count += d->lazy_count;
            d->list = nullptr;
            for (auto& t : d->tail) t = &d->list;
            d->count = d->lazy_count = 0;
        }
        d->report_owed = 0;
        root->online_mask &= ~d->bit;
        if (d->tail[rcu_seg_next] && (root->owed_mask & d->bit) && rcu_gp_in_progress(fl))
            rcu_report_up(fl, d->bit, root);
        else
            node_unlock(root);
        irq_restore(flags);
    }
}

void rcu_quiet_note(rcu_flavour_state* fl, int cpu) {
    rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
    d->passed = 1;
    d->passed_gp = d->gp_seen;
}

void rcu_defer_call_core(rcu_callback_head* head, void (*func)(rcu_callback_head*), rcu_flavour_state* fl,
                         bool lazy) {
    KERN_WARN_ONCE_IF(reinterpret_cast<uptr>(head) & 3);
    head->func = func;
    head->next = nullptr;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (rcu_test_skips_grace()) {
        cb_invoke(head);
        return;
    }
    if (kern_unlikely(!__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE))) {
        boot_defer(fl, head, lazy);
        return;
    }
    u32 flags = irq_save();
    rcu_cpu_flavour_data* d = this_data(fl);
    if (kern_unlikely(!d->tail[rcu_seg_next])) data_init(fl, d, this_cpu_id());  // before the CPU joined
    queue_next(d, head, lazy);
    if (!(flags & eflags_if) || !d->has_been_online) {  // no grace-period work from here
        irq_restore(flags);
        return;
    }
    if (d->count > d->count_at_last_force + rcu_queue_high_mark) {
        cpu_sees_end(d);
        cpu_sees_new_gp(fl, d);
        if (!rcu_gp_in_progress(fl)) {
            node_lock(&fl->nodes[0]);
            start_gp(fl, d);
        } else {
            d->batch_limit = INT_MAX;
            if (ld(fl->force_passes) == d->force_snapshot && *d->tail[rcu_seg_done] != head)
                rcu_force_pass(fl, false);
            d->force_snapshot = ld(fl->force_passes);
            d->count_at_last_force = d->count;
        }
    } else if (rcu_gp_in_progress(fl) && passed(rcu_now(), ld(fl->next_force_time))) {
        rcu_force_pass(fl, true);
    }
    irq_restore(flags);
}


void rcu_report_up(rcu_flavour_state* fl, u32 mask, rcu_node_record* node) {
    for (;;) {
        if (!(node->owed_mask & mask)) {
            node_unlock(node);
            return;
        }
        node->owed_mask &= ~mask;
        if (node->owed_mask || node->first_blocking) {
            node_unlock(node);
            return;
        }
        rcu_node_record* parent = node->parent;
        if (!parent) break;
        mask = node->parent_bit;
        node_unlock(node);
        node = parent;
        node_lock(node);
    }
    rcu_end_gp(fl);
}

void rcu_end_gp(rcu_flavour_state* fl) {
    rcu_node_record* root = &fl->nodes[0];
    KERN_WARN_ONCE_IF(!rcu_gp_in_progress(fl));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u32 took = rcu_now() - fl->gp_start;
    if (took > fl->longest_gp) fl->longest_gp = took;
    rcu_cpu_flavour_data* d = this_data(fl);
    if (!d->tail[rcu_seg_next] || !*d->tail[rcu_seg_waiting]) {
        // This CPU will not set up the next one itself: tell every node now.
        node_unlock(root);
        for (rcu_node_record& n : fl->nodes) {
            node_lock(&n);
            n.completed = fl->gp_number;
            node_unlock(&n);
        }
        node_lock(root);
    }
    __atomic_store_n(&fl->completed, fl->gp_number, __ATOMIC_RELEASE);
    fl->phase = 0;
    if (d->tail[rcu_seg_next]) start_gp(fl, d);
    else node_unlock(root);
}

bool rcu_pending_check(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    d->pending_checks++;
    rcu_stall_check(fl, d);
    auto yes = [d](rcu_pending_reason r) {
        d->pending_answers[r]++;
        return true;
    };
    if (d->report_owed) {
        if (d->passed) return yes(rcu_pend_report_ready);
        if (ld(rcu_scheduler_fully_started)) {
            d->pending_answers[rcu_pend_qs_owed]++;
            // The scheduler and soft-interrupt flavours need a context switch here.
            if (!d->preemptible && !passed(ld(fl->next_force_time), rcu_now()))
                thread_flag_set(current_thread(), tif_need_resched);
        }
    }
    if (has_done(d)) return yes(rcu_pend_callbacks_ready);
    if (cpu_needs_gp(fl, d)) return yes(rcu_pend_needs_gp);
    if (ld(d->node->completed) != d->completed_seen) return yes(rcu_pend_gp_completed);
    if (ld(d->node->gp_number) != d->gp_seen) return yes(rcu_pend_gp_started);
    if (rcu_gp_in_progress(fl) && passed(rcu_now(), ld(fl->next_force_time))) return yes(rcu_pend_force_due);
    d->pending_answers[rcu_pend_nothing]++;
    return false;
}

void rcu_flavour_process(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    KERN_WARN_ONCE_IF(!d->has_been_online);
    // A CPU on its way down still takes its last interrupts after it left the online set: its
    // callbacks and what it owes wait for the CPU that adopts them at its death.
    if (!cpu_is_online(d->cpu)) return;
    if (rcu_gp_in_progress(fl) && passed(rcu_now(), ld(fl->next_force_time))) rcu_force_pass(fl, true);
    u32 flags = irq_save();
    cpu_sees_end(d);
    bool fresh = cpu_sees_new_gp(fl, d);
    irq_restore(flags);
    if (!fresh && d->report_owed && d->passed) report_cpu_qs(fl, d, d->passed_gp);
    flags = irq_save();
    if (cpu_needs_gp(fl, d)) {
        node_lock(&fl->nodes[0]);
        start_gp(fl, d);
    }
    irq_restore(flags);
    if (has_done(d) && ld(rcu_scheduler_fully_started)) {
        if (fl->boost) KERN_WARN_ONCE_IF(true);
        else batch_run(fl, d);
    }
}

void rcu_force_pass(rcu_flavour_state* fl, bool relaxed) {
    rcu_utilisation_span span("forcing pass start", "forcing pass end");
    if (!rcu_gp_in_progress(fl)) return;
    u32 flags = irq_save();
    if (!spinlock_raw_try_acquire(&fl->force_lock)) {
        __atomic_fetch_add(&fl->force_busy, 1u, __ATOMIC_RELAXED);
        irq_restore(flags);
        return;
    }
    rcu_node_record* root = &fl->nodes[0];
    u32 now = rcu_now();
    if (relaxed && !passed(now, fl->next_force_time)) {
        spinlock_raw_release(&fl->force_lock);
        irq_restore(flags);
        return;
    }
    fl->force_passes++;
    node_lock(root);
    fl->next_force_time = now + 3;
    if (!rcu_gp_in_progress(fl)) {
        fl->force_no_gp++;
        node_unlock(root);
        spinlock_raw_release(&fl->force_lock);
        irq_restore(flags);
        return;
    }
    // While forcing_active is set no grace period starts, so the one swept stays the same.
    fl->forcing_active = 1;
    if (fl->phase == 2 || fl->phase == 3) {
        bool check = fl->phase == 3;
        node_unlock(root);
        force_sweep(fl, check);
        node_lock(root);
        if (!check && rcu_gp_in_progress(fl)) fl->phase = 3;
    }
    fl->forcing_active = 0;
    if (fl->wanted_during_forcing) {
        spinlock_raw_release(&fl->force_lock);
        fl->wanted_during_forcing = 0;
        start_gp(fl, this_data(fl));
    } else {
        node_unlock(root);
        spinlock_raw_release(&fl->force_lock);
    }
    irq_restore(flags);
}

void rcu_report_expedited_up(rcu_node_record* node, bool wake) {
    for (;;) {
        if (node->first_expedited || node->expedited_mask) {
            node_unlock(node);
            return;
        }
        rcu_node_record* parent = node->parent;
        if (!parent) {
            node_unlock(node);
            if (wake) wait_queue_wake(&rcu_expedited_wait_queue, task_interruptible | task_uninterruptible, 1, nullptr);
            return;
        }
        u32 bit = node->parent_bit;
        node_unlock(node);
        node = parent;
        node_lock(node);
        node->expedited_mask &= ~bit;
    }
}

// The list itself decides, not only the count: a CPU holding any callback keeps its tick, or
// nothing moves its grace periods while every CPU sleeps.
u32 rcu_callbacks_pending_here(int cpu) {
    for (rcu_flavour_state* fl : {&rcu_preempt_state, &rcu_sched_state, &rcu_deferred_state}) {
        rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
        if (ld(d->count) != 0 || ld(d->list) != nullptr) return 1;
    }
    return 0;
}

namespace {
// Every callback queued on the CPU, now, whatever its segment.
u32 cpu_run_all_now(int cpu) {
    u32 n = 0;
    for (rcu_flavour_state* fl : {&rcu_sched_state, &rcu_deferred_state, &rcu_preempt_state}) {
        rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
        // Most calls find nothing queued: an empty list is passed without the one lock every
        // CPU shares. A callback queued just after the look waits for the next call.
        if (!ld(d->list)) continue;
        u32 flags = spinlock_acquire_irqsave(&boot_lock);
        rcu_callback_head* h = d->tail[rcu_seg_next] ? d->list : nullptr;
        if (h) {
            d->list = nullptr;
            for (auto& t : d->tail) t = &d->list;
            d->count = d->lazy_count = 0;
        }
        spinlock_release_irqrestore(&boot_lock, flags);
        for (; h; n++) {
            rcu_callback_head* next = h->next;
            cb_invoke(h);
            h = next;
        }
    }
    return n;
}
}  // namespace

void rcu_boot_callbacks_run() { cpu_run_all_now(this_cpu_id()); }

#if !KERN_IMAGE
// Host threads standing for CPUs, after the last open section closed: the closing thread runs
// its own CPU's callbacks, as a CPU runs its own, so what they free goes back to the object
// caches of the CPU that let it go. Another CPU's it runs only when no thread runs that CPU's
// task now (asleep in its idle loop, or no thread at all), and every 64th time all of them, so
// that none waits for good on a thread that seldom closes the last section.
u32 rcu_host_callbacks_run() {
    static thread_local u32 calls;
    int self = this_cpu_id();
    bool all = ++calls % 64 == 0;
    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu == self || all || !host_cpu_runs_its_task(cpu)) n += cpu_run_all_now(cpu);
    return n;
}
#endif

// Other CPUs' lists are theirs alone once the scheduler runs: each queues with only its own
// interrupts off and runs its done callbacks off the list with interrupts on, so taking a list
// from here could run what still waits for its grace period, run callbacks twice, or reset the
// count under a batch that then subtracts from it. The barriers are the waits for that.
u32 rcu_callbacks_run() {
    if (KERN_WARN_ONCE_IF(__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE))) return 0;
    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) n += cpu_run_all_now(cpu);
    return n;
}

}  // namespace kern
