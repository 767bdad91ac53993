// The x86 counter unit's operations: event set-up and validation, add and remove, start and
// stop, transactions, and the enable that moves events onto their newly assigned counters.
#include "base/log.h"
#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "x86/events/intel.h"

namespace kern {

// Drives the counters of the CPU it runs on from a per-CPU table of events, asking the model's
// descriptor to match events with counters. Adding an event only lists it and settles an
// assignment; the registers are programmed when the unit is next enabled, so adds belong between a
// disable and an enable. A transaction puts off the scheduling of its adds to the commit, and a
// failed commit has to be followed by a cancel. Event set-up runs apart from this, testing the
// event on a zeroed scratch table.
x86_pmu_desc x86_pmu;
KERN_PERCPU(pmc_cpu_hw, pmu_cpu_hw);
KERN_PERCPU(u64, pmu_previous_left[pmu_max_events]);

namespace {

// Events of the unit; the first one takes the debug-store buffers, the last one gives them back.
s32 active_events;
sleeping_mutex reserve_mutex = SLEEPING_MUTEX_INIT(reserve_mutex);

bool have_model() { return x86_pmu.interrupt_handler != nullptr; }

// The lock-free path only raises a count already above 0, which means the allocation call has
// returned. The step from 0 to 1 takes the mutex and allocates first, so no second caller slips
// past meanwhile.
void hardware_reserve() {
    s32 n = __atomic_load_n(&active_events, __ATOMIC_RELAXED);
    while (n > 0)
        if (__atomic_compare_exchange_n(&active_events, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    mutex_acquire(&reserve_mutex);
    if (__atomic_load_n(&active_events, __ATOMIC_RELAXED) == 0) debugstore_buffers_alloc();
    __atomic_add_fetch(&active_events, 1, __ATOMIC_ACQ_REL);
    mutex_release(&reserve_mutex);
}

// Only the drop to 0 comes back with the mutex held, so the buffers are freed before a new first
// event can allocate them.
void event_destroy(pmc_event*) {
    if (!count_drop_and_lock_mutex(&active_events, &reserve_mutex)) return;
    debugstore_buffers_free();
    mutex_release(&reserve_mutex);
}

// Appends the event, or -22 when the CPU has no counter left for it.
int collect(pmc_cpu_hw* cpuc, pmc_event* e, int n) {
    if (n >= x86_pmu.counters + x86_pmu.fixed_counters || n >= pmu_max_events) return -22;
    cpuc->event_list[n] = e;
    return 0;
}

// A simulated schedule of the event with its group on an empty CPU.
int validate(pmc_event* e) {
    pmc_cpu_hw* fake = static_cast<pmc_cpu_hw*>(sized_alloc(sizeof(pmc_cpu_hw), alloc_kernel | alloc_zero));
    if (!fake) return -12;
    int rc = 0;
    pmc_event* leader = e->leader ? e->leader : e;
    if (leader == e) {
        pmc_constraint* c = x86_pmu.get_constraints(fake, e);
        if (!c || !c->weight) rc = -22;
        if (x86_pmu.put_constraints) x86_pmu.put_constraints(fake, e);
    } else {
        int n = 0;
        if (leader->unit == e->unit && leader->state > pmc_state_off) rc = collect(fake, leader, n++);
        list_for_each(node, &leader->siblings) {
            pmc_event* s = container_of(node, pmc_event, group_link);
            if (rc || s->unit != e->unit || s->state <= pmc_state_off) continue;
            rc = collect(fake, s, n++);
        }
        if (!rc) rc = collect(fake, e, n++);
        if (!rc) rc = x86_pmu.schedule_events(fake, n, nullptr);
    }
    object_free(fake);
    return rc;
}

bool same_counter(const pmc_hw_state* hw, const pmc_cpu_hw* cpuc, int i) {
    int idx = cpuc->assign[i];
    // The tag shows whether another event used the counter in between. If A took counter 2 at tag
    // 5 and B then took it at tag 6, A still has index 2 but must be programmed again.
    return hw->index == idx && hw->last_cpu == this_cpu_id() && hw->last_tag == cpuc->tags[idx];
}

void take_counter(pmc_event* e, pmc_cpu_hw* cpuc, int i) {
    pmc_hw_state* hw = &e->hw;
    int idx = cpuc->assign[i];
    hw->index = idx;
    hw->last_cpu = this_cpu_id();
    hw->last_tag = ++cpuc->tags[idx];
    if (idx == pmu_branch_trace_index) {
        hw->config_base = hw->counter_base = 0;
    } else if (idx >= pmu_fixed_base) {
        hw->config_base = msr_fixed_control;
        hw->counter_base = msr_fixed_counter0 + u32(idx - pmu_fixed_base);
    } else {
        hw->config_base = pmu_eventsel_address(idx);
        hw->counter_base = pmu_counter_address(idx);
    }
}

int unit_event_init(pmc_event* e) {
    u32 k = e->attr.kind;
    if (k != pmc_kind_hardware && k != pmc_kind_cache && k != pmc_kind_raw) return -2;
    if (!have_model()) return -19;
    hardware_reserve();
    e->destroy = event_destroy;
    // Index -1, CPU -1 and an all-ones tag match no assignment, so the first enable has to go
    // through take_counter.
    e->hw.index = -1;
    e->hw.last_cpu = -1;
    e->hw.last_tag = ~0ull;
    int rc = x86_pmu.configure(e);
    if (!rc) rc = validate(e);
    if (rc) {
        event_destroy(e);
        e->destroy = nullptr;
    }
    return rc;
}

void unit_start(pmc_event* e, int flags) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    int idx = e->hw.index;
    if (!(e->hw.state & hw_stopped) || idx < 0) {
        log_printf(KERN_WARNING "x86 counters: start of an event that runs or has no counter\n");
        return;
    }
    if (flags & unit_flag_reload) pmu_counter_set_period(e);
    e->hw.state = 0;
    // The table entry and the mask bits are set before enable_event, so the counter's owner is on
    // record once it runs.
    cpuc->events[idx] = e;
    cpuc->active_mask |= pmu_bit(idx);
    cpuc->running_mask |= pmu_bit(idx);
    x86_pmu.enable_event(e);
}

// A stop without the update flag leaves the count unread; a later stop with the flag skips the
// hardware part and still folds the count in. hw_up_to_date keeps that from happening twice before
// the next unit_start.
void unit_stop(pmc_event* e, int flags) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    pmc_hw_state* hw = &e->hw;
    if (hw->index >= 0 && (cpuc->active_mask & pmu_bit(hw->index))) {
        cpuc->active_mask &= ~pmu_bit(hw->index);
        x86_pmu.disable_event(e);
        cpuc->events[hw->index] = nullptr;
        hw->state |= hw_stopped;
    }
    if ((flags & unit_flag_update) && !(hw->state & hw_up_to_date)) {
        pmu_counter_update(e);
        hw->state |= hw_up_to_date;
    }
}

int unit_add(pmc_event* e, int flags) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    int n = cpuc->n;
    if (int rc = collect(cpuc, e, n)) return rc;
    ++n;
    e->hw.state = hw_up_to_date | hw_stopped;
    if (!(flags & unit_flag_start)) e->hw.state |= hw_held;
    if (!(cpuc->group_flags & pmu_txn_in_progress)) {
        s32 assign[pmu_max_events];
        // The result goes to a local array and n grows only after success, so a refused event
        // leaves the assignment in force as it was.
        if (int rc = x86_pmu.schedule_events(cpuc, n, assign)) return rc;
        for (int i = 0; i < n; i++) cpuc->assign[i] = assign[i];
    }
    cpuc->n = n;
    cpuc->added++;
    cpuc->txn_added++;
    return 0;
}

void unit_del(pmc_event* e, int) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    // Inside a transaction the cancel takes the event out again.
    if (cpuc->group_flags & pmu_txn_in_progress) return;
    unit_stop(e, unit_flag_update);
    for (int i = 0; i < cpuc->n; i++) {
        if (cpuc->event_list[i] != e) continue;
        if (x86_pmu.put_constraints) x86_pmu.put_constraints(cpuc, e);
        // The three arrays are parallel and keep their order, because unit_enable_op looks for new
        // events at the tail.
        for (int j = i; j + 1 < cpuc->n; j++) {
            cpuc->event_list[j] = cpuc->event_list[j + 1];
            cpuc->assign[j] = cpuc->assign[j + 1];
            cpuc->constraints[j] = cpuc->constraints[j + 1];
        }
        cpuc->n--;
        break;
    }
}

void unit_read(pmc_event* e) { pmu_counter_update(e); }

void unit_enable_op(pmc_unit_ops*) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    if (cpuc->enabled || !have_model()) return;
    int added = cpuc->added;
    if (added) {
        // Adds append, so n = 5 with added = 2 makes entries 0 to 2 the old events and 3 to 4 the
        // new ones.
        int running = cpuc->n - added;
        // Events that stay where they were keep counting; the others leave their old counter
        // first, so that a counter is never programmed for two events at once.
        for (int i = 0; i < running; i++) {
            pmc_event* e = cpuc->event_list[i];
            if (same_counter(&e->hw, cpuc, i)) continue;
            // A stopped event that has to move gets its new counter below without being started. A
            // running one is stopped through hw.index, which names the old counter until
            // take_counter overwrites it.
            if (e->hw.state & hw_stopped) e->hw.state |= hw_held;
            else unit_stop(e, unit_flag_update);
        }
        for (int i = 0; i < cpuc->n; i++) {
            pmc_event* e = cpuc->event_list[i];
            if (!same_counter(&e->hw, cpuc, i)) take_counter(e, cpuc, i);
            else if (i < running) continue;
            if (e->hw.state & hw_held) continue;
            unit_start(e, unit_flag_reload);
        }
        pmu_vector_arm();
        cpuc->added = 0;
    }
    cpuc->enabled = 1;
    // This fence binds only the compiler, which is enough for an interrupt on the same CPU to find
    // the flag set once enable_all runs.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    x86_pmu.enable_all(added);
}

void unit_disable_op(pmc_unit_ops*) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    // A second disable returns here, which keeps the count of events added since the first one.
    if (!cpuc->enabled || !have_model()) return;
    cpuc->added = 0;
    cpuc->enabled = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    x86_pmu.disable_all();
}

void txn_start(pmc_unit_ops* unit) {
    unit_disable(unit);
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    cpuc->group_flags |= pmu_txn_in_progress;
    cpuc->txn_added = 0;
}

int txn_commit(pmc_unit_ops* unit) {
    if (!have_model()) return -11;
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    s32 assign[pmu_max_events];
    // On failure the transaction stays open for the cancel.
    if (int rc = x86_pmu.schedule_events(cpuc, cpuc->n, assign)) return rc;
    for (int i = 0; i < cpuc->n; i++) cpuc->assign[i] = assign[i];
    cpuc->group_flags &= ~pmu_txn_in_progress;
    unit_enable(unit);
    return 0;
}

void txn_cancel(pmc_unit_ops* unit) {
    pmc_cpu_hw* cpuc = &this_cpu(pmu_cpu_hw);
    cpuc->group_flags &= ~pmu_txn_in_progress;
    // Transaction adds sit at the tail and unit_del removes nothing meanwhile, so lowering the
    // counts is enough: n = 4 and added = 1 become 6 and 3 after two adds, then 4 and 1 again.
    cpuc->added -= cpuc->txn_added;
    cpuc->n -= cpuc->txn_added;
    unit_enable(unit);
}

void unit_flush_branch_stack() {
    if (x86_pmu.flush_branch_stack) x86_pmu.flush_branch_stack();
}

int unit_event_index(pmc_event* e) {
    if (!x86_pmu.user_read) return 0;
    int idx = e->hw.index;
    // Bit 30 selects the fixed counters in the counter-read instruction, and the result is that
    // selector plus 1. General counter 3 gives 4, fixed counter 1 gives 0x40000002, and index -1
    // gives 0, the same as with user reads off.
    if (idx >= pmu_fixed_base) idx = (idx - pmu_fixed_base) | (1 << 30);
    return idx + 1;
}

}  // namespace

pmc_unit_ops x86_counters_unit = {
    .context_kind = context_kind_hardware,
    .enable = unit_enable_op,
    .disable = unit_disable_op,
    .event_init = unit_event_init,
    .add = unit_add,
    .del = unit_del,
    .start = unit_start,
    .stop = unit_stop,
    .read = unit_read,
    .txn_start = txn_start,
    .txn_commit = txn_commit,
    .txn_cancel = txn_cancel,
    .event_index = unit_event_index,
    .flush_branch_stack = unit_flush_branch_stack,
};

}  // namespace kern
