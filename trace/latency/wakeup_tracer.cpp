// The wake-up latency tracer: follows the best-priority task woken so far that beats its
// waker, and when the scheduler switches it in compares the time since its wake-up with the
// worst (or the threshold); a report becomes the new maximum with a snapshot of the trace.
// The real-time variant follows only real-time tasks (priority below 100).
//
//   wake-up probe: better than followed and waker -> follow it, start time on its CPU
//   migrate probe: followed task moved -> remember where
//   switch probe:  next is the followed task -> delta, maybe report; forget it
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/core/sched_trace.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/latency.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

trace_array* wakeup_trace_array;
task_record* wakeup_task;
s32 wakeup_cpu = -1;
s32 wakeup_current_cpu = -1;
u32 wakeup_prio = u32(-1);
s32 wakeup_rt_only;
s32 wakeup_active;
u32 wakeup_saved_options;

namespace {

constexpr u32 wakeup_opt_graph = 1u << 0;
tracer_opt wakeup_opts[] = {{"display-graph", wakeup_opt_graph}, {nullptr, 0}};
tracer_option wakeup_options = {0, wakeup_opts};

// A one-byte ticket lock: a taker adds 0x100 (the next ticket in the high byte) and waits
// for the low byte, the ticket served, to reach its own.
union {
    u16 word;
    struct {
        u8 serving;
        u8 next;
    } half;
} wakeup_lock;

struct probe_slot {
    tracepoint_record* point;
    void* function;
};
probe_slot wakeup_probe_slots[] = {
    {&tracepoint_sched_wake, reinterpret_cast<void*>(&wakeup_latency_probe)},
    {&tracepoint_sched_wake_new, reinterpret_cast<void*>(&wakeup_latency_probe)},
    {&tracepoint_sched_switch, reinterpret_cast<void*>(&wakeup_latency_switch_probe)},
    {&tracepoint_sched_migrate, reinterpret_cast<void*>(&wakeup_migrate_probe)},
};
constexpr int wakeup_probe_count = sizeof wakeup_probe_slots / sizeof wakeup_probe_slots[0];

int thread_cpu(task_record* t) { return int(__atomic_load_n(&t->stack->cpu_number, __ATOMIC_RELAXED)); }

// Forgets the followed task; returns it for the caller to drop its reference once the lock
// is released (the last reference frees the task, which must not happen under the lock).
task_record* wakeup_state_clear() {
    task_record* t = wakeup_task;
    wakeup_task = nullptr;
    wakeup_cpu = -1;
    wakeup_current_cpu = -1;
    wakeup_prio = u32(-1);
    return t;
}

void task_ref_drop(task_record* t) {
    if (t) task_record_put(t);
}

fnhook_ops wakeup_ops = {.function = wakeup_function_callback, .next = &fnhook_list_end, .flags = fnhook_flag_shared};

// What is registered, stopped as started whatever the option says by then.
enum { callbacks_none, callbacks_record, callbacks_graph } wakeup_callbacks_kind;

int wakeup_callbacks_start(bool graph) {
    int err = graph ? graph_tracer_register(wakeup_graph_return, wakeup_graph_entry) : fnhook_ops_register(&wakeup_ops);
    if (!err) wakeup_callbacks_kind = graph ? callbacks_graph : callbacks_record;
    return err;
}
void wakeup_callbacks_stop(bool) {
    if (wakeup_callbacks_kind == callbacks_graph) graph_tracer_unregister();
    else if (wakeup_callbacks_kind == callbacks_record) fnhook_ops_unregister(&wakeup_ops);
    wakeup_callbacks_kind = callbacks_none;
}

void probes_remove(int count) {
    for (int i = count - 1; i >= 0; i--)
        tracepoint_probe_remove(wakeup_probe_slots[i].point->name, wakeup_probe_slots[i].function, nullptr);
}

void timing_begin() {
    if (int err = wakeup_callbacks_start(wakeup_options.value & wakeup_opt_graph)) {
        log_printf(KERN_INFO "wakeup: could not register the function callbacks (%d)\n", err);
        return;
    }
    __atomic_store_n(&wakeup_active, tracing_is_on() ? 1 : 0, __ATOMIC_RELEASE);
}

int wakeup_start_common(trace_array* tr, int rt_only) {
    wakeup_rt_only = rt_only;
    wakeup_saved_options = latency_options_enter();
    __atomic_store_n(&trace_max_latency, 0, __ATOMIC_RELAXED);
    wakeup_trace_array = tr;
    for (int i = 0; i < wakeup_probe_count; i++) {
        int err = tracepoint_probe_add(wakeup_probe_slots[i].point->name, wakeup_probe_slots[i].function, nullptr);
        if (err) {
            log_printf(KERN_INFO "wakeup: could not attach to %s (%d)\n", wakeup_probe_slots[i].point->name, err);
            probes_remove(i);
            latency_options_leave(wakeup_saved_options);
            return err;
        }
    }
    wakeup_reset(tr);
    timing_begin();
    return 0;
}

void wakeup_start_hook(trace_array* tr) {
    wakeup_reset(tr);
    __atomic_store_n(&wakeup_active, 1, __ATOMIC_RELEASE);
}
void wakeup_stop_hook(trace_array*) { __atomic_store_n(&wakeup_active, 0, __ATOMIC_RELEASE); }

}  // namespace

void wakeup_lock_take() {
    u16 old = __atomic_fetch_add(&wakeup_lock.word, 0x100, __ATOMIC_ACQUIRE);
    u8 mine = u8(old >> 8);
    while (__atomic_load_n(&wakeup_lock.half.serving, __ATOMIC_ACQUIRE) != mine) cpu_relax();
}

void wakeup_lock_give() { __atomic_fetch_add(&wakeup_lock.half.serving, 1, __ATOMIC_RELEASE); }

int wakeup_tracer_init(trace_array* tr) { return wakeup_start_common(tr, 0); }
int wakeup_rt_tracer_init(trace_array* tr) { return wakeup_start_common(tr, 1); }

void wakeup_reset(trace_array* tr) {
    if (tr) trace_reset_online_cpus(tr);
    u32 flags = irq_save();
    wakeup_lock_take();
    task_record* old = wakeup_state_clear();
    wakeup_lock_give();
    irq_restore(flags);
    task_ref_drop(old);
}

void wakeup_tracer_reset(trace_array* tr) {
    __atomic_store_n(&wakeup_active, 0, __ATOMIC_RELEASE);
    wakeup_callbacks_stop(wakeup_options.value & wakeup_opt_graph);
    probes_remove(wakeup_probe_count);
    wakeup_reset(tr);
    latency_options_leave(wakeup_saved_options);
}

int wakeup_option_set(u32 old_flags, u32 bit, int set) {
    if (bit != wakeup_opt_graph) return -22;
    if (bool(old_flags & bit) == bool(set)) return 0;
    __atomic_store_n(&wakeup_active, 0, __ATOMIC_RELEASE);
    wakeup_callbacks_stop(old_flags & bit);
    wakeup_reset(wakeup_trace_array);
    __atomic_store_n(&trace_max_latency, 0, __ATOMIC_RELAXED);
    if (int err = wakeup_callbacks_start(set)) {
        log_printf(KERN_INFO "wakeup: could not register the function callbacks (%d)\n", err);
        return 0;
    }
    __atomic_store_n(&wakeup_active, tracing_is_on() ? 1 : 0, __ATOMIC_RELEASE);
    return 0;
}

void wakeup_latency_probe(void*, task_record* woken, int) {
    if (!__atomic_load_n(&wakeup_active, __ATOMIC_ACQUIRE)) return;
    task_record* self = current_task();
    command_name_save(woken);
    command_name_save(self);
    u32 prio = u32(woken->priority);
    if ((wakeup_rt_only && woken->priority >= 100) || prio >= __atomic_load_n(&wakeup_prio, __ATOMIC_RELAXED) ||
        woken->priority >= self->priority)
        return;
    trace_array* tr = wakeup_trace_array;
    int cpu = this_cpu_id();
    trace_array_cpu* d = tr->data[cpu];
    task_record* dropped = nullptr;
    if (__atomic_fetch_add(&d->disabled, 1, __ATOMIC_SEQ_CST) == 0) {
        wakeup_lock_take();
        if (__atomic_load_n(&wakeup_active, __ATOMIC_ACQUIRE) && prio < wakeup_prio) {
            dropped = wakeup_state_clear();
            wakeup_cpu = wakeup_current_cpu = thread_cpu(woken);
            wakeup_prio = prio;
            task_record_get(woken);
            wakeup_task = woken;
            tr->data[wakeup_cpu]->preempt_timestamp = latency_clock(tr, wakeup_cpu);
            u32 flags = flags_read(), pc = u32(preempt_count());
            ring_event* e = trace_buffer_reserve(tr->ring, trace_type_wakeup, sizeof(switch_trace_record), flags, pc);
            if (e) {
                switch_record_fill(static_cast<switch_trace_record*>(ring_event_payload(e)), self, woken);
                ring_commit(tr->ring, e);
            }
            latency_boundary_record(tr, uptr(&wakeup_latency_probe), uptr(__builtin_return_address(0)), flags, pc);
        }
        wakeup_lock_give();
    }
    __atomic_fetch_sub(&d->disabled, 1, __ATOMIC_SEQ_CST);
    task_ref_drop(dropped);
}

void wakeup_latency_switch_probe(void*, task_record* prev, task_record* next) {
    command_name_save(prev);
    if (!__atomic_load_n(&wakeup_active, __ATOMIC_ACQUIRE) || next != __atomic_load_n(&wakeup_task, __ATOMIC_ACQUIRE))
        return;
    trace_array* tr = wakeup_trace_array;
    int cpu = this_cpu_id();
    trace_array_cpu* d = tr->data[cpu];
    task_record* dropped = nullptr;
    if (__atomic_fetch_add(&d->disabled, 1, __ATOMIC_SEQ_CST) == 0) {
        u32 flags = irq_save();
        wakeup_lock_take();
        if (__atomic_load_n(&wakeup_active, __ATOMIC_ACQUIRE) && next == wakeup_task) {
            u32 pc = u32(preempt_count());
            latency_boundary_record(tr, uptr(&wakeup_latency_switch_probe), uptr(__builtin_return_address(0)), flags, pc);
            ring_event* e = trace_buffer_reserve(tr->ring, trace_type_context_switch, sizeof(switch_trace_record), flags, pc);
            if (e) {
                switch_record_fill(static_cast<switch_trace_record*>(ring_event_payload(e)), prev, next);
                ring_commit(tr->ring, e);
            }
            trace_array_cpu* wd = tr->data[wakeup_cpu];
            u64 now = latency_clock(tr, cpu);
            // The start was read on the waking CPU's clock: a clock behind it counts as no
            // delay, not as a wrapped one.
            u64 delta = now > wd->preempt_timestamp ? now - wd->preempt_timestamp : 0;
            if (latency_qualifies(delta) && !trace_stop_count) {
                __atomic_store_n(&trace_max_latency, delta, __ATOMIC_RELAXED);
                trace_latency_snapshot(tr, wakeup_task, wakeup_cpu);
            }
            dropped = wakeup_state_clear();
        }
        wakeup_lock_give();
        irq_restore(flags);
    }
    __atomic_fetch_sub(&d->disabled, 1, __ATOMIC_SEQ_CST);
    task_ref_drop(dropped);
}

void wakeup_migrate_probe(void*, task_record* task, int cpu) {
    if (task == __atomic_load_n(&wakeup_task, __ATOMIC_ACQUIRE)) __atomic_store_n(&wakeup_current_cpu, cpu, __ATOMIC_RELAXED);
}

int wakeup_callback_prolog(trace_array* tr, trace_array_cpu** data, u32* preempt) {
    if (!__atomic_load_n(&wakeup_task, __ATOMIC_ACQUIRE)) return 0;
    preempt_disable();
    *preempt = u32(preempt_count());
    int cpu = this_cpu_id();
    if (cpu == __atomic_load_n(&wakeup_current_cpu, __ATOMIC_RELAXED)) {
        trace_array_cpu* d = tr->data[cpu];
        if (__atomic_fetch_add(&d->disabled, 1, __ATOMIC_SEQ_CST) == 0) {
            *data = d;
            return 1;
        }
        __atomic_fetch_sub(&d->disabled, 1, __ATOMIC_SEQ_CST);
    }
    preempt_enable_no_resched();
    return 0;
}

// The callbacks write with the current flags while the prologue holds preemption off and
// the CPU's disabled count raised. They run inside any traced function, the scheduler's own
// among them (with its run-queue locks held): preemption comes back without rescheduling
// there, and a pending reschedule waits for the next preemption point.
void wakeup_function_callback(uptr ip, uptr parent_ip, fnhook_ops*) {
    trace_array* tr = __atomic_load_n(&wakeup_trace_array, __ATOMIC_ACQUIRE);
    trace_array_cpu* d;
    u32 pc;
    if (!tr || !wakeup_callback_prolog(tr, &d, &pc)) return;
    trace_function_record(tr, ip, parent_ip, flags_read(), pc);
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    preempt_enable_no_resched();
}

int wakeup_graph_entry(graph_entry_info* info) {
    trace_array* tr = __atomic_load_n(&wakeup_trace_array, __ATOMIC_ACQUIRE);
    trace_array_cpu* d;
    u32 pc;
    if (!tr || !wakeup_callback_prolog(tr, &d, &pc)) return 0;
    int r = graph_entry_record_write(tr, info, flags_read(), pc);
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    preempt_enable_no_resched();
    return r;
}

void wakeup_graph_return(graph_return_info* info) {
    trace_array* tr = __atomic_load_n(&wakeup_trace_array, __ATOMIC_ACQUIRE);
    trace_array_cpu* d;
    u32 pc;
    if (!tr || !wakeup_callback_prolog(tr, &d, &pc)) return;
    graph_return_record_write(tr, info, flags_read(), pc);
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    preempt_enable_no_resched();
}

namespace {

// In graph display the graph printer shows the listing; otherwise the worst latency's header
// and the default lines.
constexpr u32 wakeup_graph_columns = graph_opt_proc | graph_opt_duration | graph_opt_abstime;
void wakeup_listing_open(trace_iterator* iter) {
    if (wakeup_options.value & wakeup_opt_graph) graph_listing_open(iter);
}
void wakeup_header_print(text_iterator* it) {
    if (wakeup_options.value & wakeup_opt_graph) graph_header_print(it, wakeup_graph_columns);
    else trace_latency_header_print(static_cast<trace_iterator*>(it->private_data), it);
}
int wakeup_line_print(trace_iterator* iter) {
    return (wakeup_options.value & wakeup_opt_graph) ? graph_line_print(iter, wakeup_graph_columns) : trace_line_unhandled;
}

}  // namespace

#define WAKEUP_TRACER(var, tracer_name, init_fn)                                                      \
    tracer_ops var = {                                                                                \
        .name = tracer_name, .init = init_fn, .reset = wakeup_tracer_reset, .start = wakeup_start_hook,  \
        .stop = wakeup_stop_hook,                                                                     \
        .open = wakeup_listing_open, .pipe_open = wakeup_listing_open, .close = graph_listing_close,  \
        .pipe_close = graph_listing_close, .print_header = wakeup_header_print,                       \
        .print_line = wakeup_line_print, .set_flag = wakeup_option_set,                               \
        .flag_changed = tracer_refuse_overwrite_clear, .flags = &wakeup_options, .print_max = true,   \
        .use_max_tr = true,                                                                           \
    }
WAKEUP_TRACER(wakeup_tracer, "wakeup", wakeup_tracer_init);
WAKEUP_TRACER(wakeup_rt_tracer, "wakeup_rt", wakeup_rt_tracer_init);
#undef WAKEUP_TRACER

}  // namespace kern
