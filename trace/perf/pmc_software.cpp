// Software events: kernel code reports happenings through one entry point, which finds the
// interested events of this CPU in a hash on (kind, selector); the CPU-clock and task-clock
// events count nanoseconds; trace-point events take their hits from the trace events' feed.
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "base/assertion.h"
#include "base/trace_perf_buffer.h"
#include "trace/event_filter.h"
#include "trace/events/counter_deliver.h"
#include "trace/events/event_counter.h"
#include "trace/perf/pmc.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/register_frame.h"

namespace kern {

long sw_event_users[sw_selector_count];

namespace {

constexpr u32 sw_buckets = 256;

struct sw_table {
    list_node buckets[sw_buckets];
    rcu_callback_head rcu;
};

struct pmc_sw_hash {
    sw_table* table;
    s32 users;
    sleeping_mutex mutex;
    s32 recursion[4];
};

pmc_sw_hash sw_hash[max_cpus];
bool sw_hash_ready;

void sw_hash_init() {
    if (sw_hash_ready) return;
    for (auto& h : sw_hash) mutex_init(&h.mutex);
    sw_hash_ready = true;
}

u32 bucket_of(u32 kind, u64 selector) {
    u64 key = (u64(kind) << 32) | u32(selector);
    return u32((key * 0x9e37fffffffc0001ull) >> 56);
}

void sw_table_free(rcu_callback_head* h) { object_free(container_of(h, sw_table, rcu)); }

int sw_table_get(int cpu) {
    pmc_sw_hash* h = &sw_hash[cpu];
    mutex_acquire(&h->mutex);
    int rc = 0;
    if (!h->table && cpu_is_online(cpu)) {
        auto* t = static_cast<sw_table*>(sized_alloc(sizeof(sw_table), alloc_kernel | alloc_zero));
        if (!t) rc = -12;
        else {
            for (auto& b : t->buckets) list_init(&b);
            __atomic_store_n(&h->table, t, __ATOMIC_RELEASE);
        }
    }
    if (!rc) h->users++;
    mutex_release(&h->mutex);
    return rc;
}

void sw_table_put(int cpu) {
    pmc_sw_hash* h = &sw_hash[cpu];
    mutex_acquire(&h->mutex);
    if (--h->users == 0 && h->table) {
        sw_table* t = h->table;
        __atomic_store_n(&h->table, nullptr, __ATOMIC_RELEASE);
        rcu_defer_call(&t->rcu, sw_table_free);
    }
    mutex_release(&h->mutex);
}

void sw_tables_put(const pmc_event* e, int upto) {
    if (e->cpu >= 0) sw_table_put(e->cpu);
    else
        for (int c = 0; c < upto; c++) sw_table_put(c);
}

void sw_destroy(pmc_event* e) {
    KERN_ASSERT_WARN(!e->parent);
    __atomic_sub_fetch(&sw_event_users[e->attr.selector], 1, __ATOMIC_RELAXED);
    sw_tables_put(e, max_cpus);
}

bool period_set(pmc_event* e) {
    pmc_hw_state* hw = &e->hw;
    hw->last_period = hw->sample_period;
    if (hw->sample_period) hw->period_left = -s64(hw->sample_period);
    return true;
}

int sw_init(pmc_event* e) {
    if (e->attr.kind != pmc_kind_software || e->attr.selector < sw_page_faults || e->attr.selector >= sw_selector_count)
        return -2;
    if (e->attr.sample_content & sample_branches) return -95;
    if (!e->parent) {
        sw_hash_init();
        if (e->cpu >= 0) {
            if (int rc = sw_table_get(e->cpu)) return rc;
        } else {
            for (int c = 0; c < max_cpus; c++)
                if (int rc = sw_table_get(c)) {
                    sw_tables_put(e, c);
                    return rc;
                }
        }
        __atomic_add_fetch(&sw_event_users[e->attr.selector], 1, __ATOMIC_RELAXED);
        e->destroy = sw_destroy;
    }
    return 0;
}

int sw_add(pmc_event* e, int flags) {
    if (e->hw.sample_period) period_set(e);
    e->hw.state = (flags & unit_flag_start) ? 0 : hw_stopped;
    sw_table* t = __atomic_load_n(&sw_hash[this_cpu_id()].table, __ATOMIC_ACQUIRE);
    if (!t) {
        KERN_ASSERT_WARN(t);
        return -22;
    }
    list_add(&e->hw.sw_link, &t->buckets[bucket_of(e->attr.kind, e->attr.selector)]);
    return 0;
}

void sw_del(pmc_event* e, int) { list_del_init(&e->hw.sw_link); }
void sw_start(pmc_event* e, int) { e->hw.state = 0; }
void sw_stop(pmc_event* e, int) { e->hw.state = hw_stopped; }
void sw_read(pmc_event*) {}
int sw_index(pmc_event*) { return 0; }

bool excluded(const pmc_event* e, const register_frame* frame) {
    if (e->hw.state & hw_stopped) return true;
    if (frame) {
        bool user = (frame->cs & 3) == 3;
        if (user && (e->attr.flags & pmc_skip_user)) return true;
        if (!user && (e->attr.flags & pmc_skip_kernel)) return true;
    }
    return false;
}

// --- Clocks ---

u64 clock_now(const pmc_event* e) {
    if (e->attr.selector == sw_cpu_clock) return pmc_clock();
    pmc_context* ctx = e->context;
    return ctx->time + (pmc_clock() - ctx->time_stamp);
}

void clock_update(pmc_event* e) {
    u64 now = clock_now(e);
    u64 prev = __atomic_exchange_n(&e->hw.previous_raw, now, __ATOMIC_RELAXED);
    __atomic_add_fetch(&e->count, now - prev, __ATOMIC_RELAXED);
}

// The sampling timer: armed at start for the rest of the period a stop left (once), else for
// the sample period, never below 10 us; each expiry raises one overflow for the interrupted
// context and moves on by the period.
constexpr u64 clock_min_period_ns = 10000;

u64 clock_interval(const pmc_event* e) {
    return e->hw.sample_period > clock_min_period_ns ? e->hw.sample_period : clock_min_period_ns;
}

void clock_timer_arm(pmc_event* e) {
    if (!e->hw.sample_period) return;
    s64 left = e->hw.period_left;
    u64 ns = clock_interval(e);
    if (left > 0) {
        ns = u64(left);
        e->hw.period_left = 0;
    }
    precise_timer_start(&e->hw.timer, s64(ns), precise_mode_rel | precise_mode_pinned);
}

void clock_timer_disarm(pmc_event* e) {
    if (!e->hw.sample_period) return;
    if (precise_timer_queued(&e->hw.timer)) {
        s64 left = precise_timer_remaining(&e->hw.timer);
        e->hw.period_left = left > 0 ? left : 0;
    }
    precise_timer_cancel(&e->hw.timer);
}

int clock_timer_expired(precise_timer* t) {
    pmc_event* e = container_of(t, pmc_event, hw.timer);
    if (e->state != pmc_state_active) return precise_done;
    e->unit->read(e);
    pmc_sample_data data;
    sample_data_init(&data, 0, e->hw.last_period);
    register_frame* frame = this_cpu(irq_register_frame);
    task_record* running = current_task();
    bool idle = !running || running->id_number == 0;
    if (frame && !excluded(e, frame) && !((e->attr.flags & pmc_skip_idle) && idle))
        if (event_overflow(e, 1, &data, frame)) return precise_done;
    precise_timer_forward(t, t->base->get_time(), s64(clock_interval(e)));
    return precise_restart;
}

int clock_init(pmc_event* e) {
    if (e->attr.kind != pmc_kind_software || e->attr.selector > sw_task_clock) return -2;
    if (e->attr.sample_content & sample_branches) return -95;
    if ((e->attr.flags & pmc_by_frequency) && e->attr.period_or_frequency) {
        s32 frequency = s32(e->attr.period_or_frequency);
        if (frequency <= 0) return -22;  // a count, not a rate: no period follows from it
        u64 period = 1000000000ull / u64(frequency);
        e->attr.period_or_frequency = e->hw.sample_period = e->hw.last_period = period;
        e->hw.period_left = s64(period);
        e->attr.flags &= ~pmc_by_frequency;
    }
    if (e->hw.sample_period) {
        precise_timer_init(&e->hw.timer, clock_id_monotonic, precise_mode_rel);
        e->hw.timer.routine = clock_timer_expired;
    }
    return 0;
}

void clock_start(pmc_event* e, int) {
    __atomic_store_n(&e->hw.previous_raw, clock_now(e), __ATOMIC_RELAXED);
    clock_timer_arm(e);
}
void clock_stop(pmc_event* e, int) {
    clock_timer_disarm(e);
    clock_update(e);
}
int clock_add(pmc_event* e, int flags) {
    if (flags & unit_flag_start) clock_start(e, flags);
    return 0;
}
void clock_del(pmc_event* e, int flags) { clock_stop(e, flags); }
void clock_read(pmc_event* e) { clock_update(e); }
int clock_index(pmc_event*) { return 0; }

void tracepoint_destroy(pmc_event* e) {
    trace_event_counter_destroy(e);
    // Off every list by now; a delivery that read the filter before (an NMI's, on the
    // event's CPU) is over after a grace period.
    if (e->filter) {
        rcu_wait_grace_sched_flavour();
        counter_filter_free(&e->filter);
    }
}

int tracepoint_init(pmc_event* e) {
    if (e->attr.kind != pmc_kind_tracepoint) return -2;
    if (e->attr.sample_content & sample_branches) return -95;
    if (int rc = trace_event_counter_init(e)) return rc;
    e->destroy = tracepoint_destroy;
    return 0;
}

int tracepoint_add(pmc_event* e, int flags) {
    if (e->hw.sample_period) period_set(e);
    e->hw.state = (flags & unit_flag_start) ? 0 : hw_stopped;
    return trace_event_counter_add(e, flags);
}

void tracepoint_del(pmc_event* e, int) { trace_event_counter_del(e); }

pmc_unit_ops software_unit = {.context_kind = context_kind_software, .event_init = sw_init, .add = sw_add,
                              .del = sw_del, .start = sw_start, .stop = sw_stop, .read = sw_read,
                              .event_index = sw_index};
pmc_unit_ops clock_unit = {.context_kind = context_kind_software, .event_init = clock_init, .add = clock_add,
                           .del = clock_del, .start = clock_start, .stop = clock_stop, .read = clock_read,
                           .event_index = clock_index};
pmc_unit_ops tracepoint_unit = {.context_kind = context_kind_software, .event_init = tracepoint_init,
                                .add = tracepoint_add, .del = tracepoint_del, .start = sw_start, .stop = sw_stop,
                                .read = sw_read, .event_index = sw_index};

}  // namespace

namespace {

int context_level() { return in_nmi() ? 3 : in_hardirq() ? 2 : in_serving_softirq() ? 1 : 0; }

}  // namespace

int recursion_enter() {
    int level = context_level();
    s32* flag = &sw_hash[this_cpu_id()].recursion[level];
    if (*flag) return -1;
    *flag = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return level;
}

void recursion_leave(int level) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    sw_hash[this_cpu_id()].recursion[level] = 0;
}

namespace {

// Each overflow reaches the overflow entry; all but a computed run's first are throttle-checked.
void overflow_run(pmc_event* e, u64 overflows, bool check_first, pmc_sample_data* sample, register_frame* frame) {
    if (e->hw.interrupts == hw_throttled) return;
    for (u64 i = 0; i < overflows; i++)
        if (event_overflow(e, check_first || i != 0, sample, frame)) break;
}

}  // namespace

void sw_overflow(pmc_event* e, u64 overflows, pmc_sample_data* sample, register_frame* frame) {
    pmc_hw_state* hw = &e->hw;
    bool computed = !overflows;
    if (!overflows) {
        // How many periods the count has crossed, leaving period_left in (-period, 0].
        u64 period = hw->sample_period;
        hw->last_period = period;
        s64 left = __atomic_load_n(&hw->period_left, __ATOMIC_RELAXED);
        for (;;) {
            if (left < 0) return;
            u64 n = (period + u64(left)) / period;
            s64 next = left - s64(n * period);
            if (__atomic_compare_exchange_n(&hw->period_left, &left, next, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
                overflows = n;
                break;
            }
        }
    }
    overflow_run(e, overflows, !computed, sample, frame);
}

void sw_event_count(pmc_event* e, u64 amount, pmc_sample_data* sample, register_frame* frame) {
    __atomic_add_fetch(&e->count, amount, __ATOMIC_RELAXED);
    if (!frame || !e->hw.sample_period) return;
    if ((e->attr.sample_content & sample_period) && !(e->attr.flags & pmc_by_frequency)) {
        if (sample) sample->period = amount;
        sw_overflow(e, 1, sample, frame);
        return;
    }
    if (sample) sample->period = e->hw.last_period;
    if (amount == 1 && e->hw.sample_period == 1 && !(e->attr.flags & pmc_by_frequency)) {
        sw_overflow(e, 1, sample, frame);
        return;
    }
    if (__atomic_add_fetch(&e->hw.period_left, s64(amount), __ATOMIC_RELAXED) < 0) return;
    sw_overflow(e, 0, sample, frame);
}

void event_software_count(u32 selector, u64 amount, register_frame* frame, uptr address) {
    if (selector >= sw_selector_count) return;
    preempt_disable();
    int level = recursion_enter();
    if (level >= 0) {
        rcu_reader_enter();
        sw_table* t = __atomic_load_n(&sw_hash[this_cpu_id()].table, __ATOMIC_ACQUIRE);
        if (t) {
            list_node* b = &t->buckets[bucket_of(pmc_kind_software, selector)];
            list_for_each(n, b) {
                auto* e = container_of(n, pmc_event, hw.sw_link);
                if (e->attr.kind == pmc_kind_software && e->attr.selector == selector && !excluded(e, frame)) {
                    // A counting event takes no sample: its data is not prepared at every fault.
                    pmc_sample_data data;
                    pmc_sample_data* sample = nullptr;
                    if (e->hw.sample_period) {
                        sample_data_init(&data, address, 0);
                        sample = &data;
                    }
                    sw_event_count(e, amount, sample, frame);
                }
            }
        }
        rcu_reader_exit();
        recursion_leave(level);
    }
    preempt_enable();
}

namespace {

// An event that is running, counts the kernel and whose filter takes the record counts the
// firing; its samples carry the record as raw data.
void tracepoint_count(pmc_event* e, u64 address, u64 count, void* record, u32 size, register_frame* regs) {
    if ((e->hw.state & hw_stopped) || (e->attr.flags & pmc_skip_kernel)) return;
    event_filter* filter = __atomic_load_n(&e->filter, __ATOMIC_ACQUIRE);
    if (filter && !filter_match(filter, record)) return;
    pmc_sample_data data;
    sample_data_init(&data, address, 0);
    data.raw = record;
    data.raw_size = size;
    sw_event_count(e, count, &data, regs);
}

}  // namespace

void event_tracepoint_deliver(u64 address, u64 count, void* record, u32 size, register_frame* regs, void* events,
                              int rctx) {
    for (auto* l = static_cast<hash_link*>(events); l; l = hash_next(l))
        tracepoint_count(container_of(l, pmc_event, trace_link), address, count, record, size, regs);
    trace_perf_recursion_put(rctx);
}

void event_tracepoint_deliver_one(u64 address, u64 count, void* record, u32 size, register_frame* regs,
                                  pmc_event* event, int rctx) {
    tracepoint_count(event, address, count, record, size, regs);
    trace_perf_recursion_put(rctx);
}

void software_units_unregister() {
    event_pmu_unregister(&tracepoint_unit);
    event_pmu_unregister(&clock_unit);
    event_pmu_unregister(&software_unit);
}

int software_units_register() {
    int rc = event_pmu_register(&software_unit, "software", int(pmc_kind_software));
    if (!rc) rc = event_pmu_register(&clock_unit, nullptr, -1);
    if (!rc) rc = event_pmu_register(&tracepoint_unit, "tracepoint", int(pmc_kind_tracepoint));
    return rc;
}

}  // namespace kern
