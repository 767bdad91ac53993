// The interrupts-off, preemption-off and combined latency tracers. A CPU enters a section
// at the hook that turns interrupts (preemption) off and leaves it at the hook that turns
// them on again; the end hands the section to the latency check, which keeps the worst.
//
//   irq_disable -> irqs_off_hook -> section start: time, address, boundary record
//        ...        (sections never nest: a second start on a timing CPU is ignored)
//   irqs_on_hook -> irq_enable    section end: boundary record, latency check
//
// The hooks run in any context with interrupts off; they take no lock and stay out of their
// own record writing through the per-CPU disabled count of the trace array.
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/latency.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

u32 irqsoff_trace_type;
s32 irqsoff_active;
s32 irqsoff_timing_cpu[trace_cpus];
trace_array* irqsoff_trace_array;
u32 irqsoff_max_sequence;
u32 irqsoff_saved_options;

namespace {

constexpr u32 irqsoff_opt_graph = 1u << 0;
tracer_opt irqsoff_opts[] = {{"display-graph", irqsoff_opt_graph}, {nullptr, 0}};
tracer_option irqsoff_options = {0, irqsoff_opts};

// Serialises the reports of a new worst section from several CPUs.
spinlock latency_max_lock = SPINLOCK_INIT("latency_max_lock");

bool preempt_tracing_applies() {
    return (irqsoff_trace_type_read() & irqsoff_type_preempt) && preempt_count() != 0;
}
bool irq_tracing_applies() { return (irqsoff_trace_type_read() & irqsoff_type_irqs) && !irqs_enabled(); }

trace_array_cpu* this_cpu_data(int cpu) {
    trace_array* tr = __atomic_load_n(&irqsoff_trace_array, __ATOMIC_ACQUIRE);
    return tr ? tr->data[cpu] : nullptr;
}

void timing_clear_all() {
    for (int cpu = 0; cpu < trace_cpus; cpu++) __atomic_store_n(&irqsoff_timing_cpu[cpu], 0, __ATOMIC_RELAXED);
}

fnhook_ops irqsoff_ops = {.function = irqsoff_function_callback, .next = &fnhook_list_end, .flags = fnhook_flag_shared};

// The functions run inside a section are recorded through the function tracer's shared record
// (so its filters apply) or, in graph display, the graph callbacks.
// What is registered: nothing, the record or the graph pair (stopped as started, whatever
// the option says by then).
enum { callbacks_none, callbacks_record, callbacks_graph } irqsoff_callbacks_kind;

int irqsoff_callbacks_start(bool graph) {
    int err = graph ? graph_tracer_register(irqsoff_graph_return, irqsoff_graph_entry) : fnhook_ops_register(&irqsoff_ops);
    if (!err) irqsoff_callbacks_kind = graph ? callbacks_graph : callbacks_record;
    return err;
}
void irqsoff_callbacks_stop(bool) {
    if (irqsoff_callbacks_kind == callbacks_graph) graph_tracer_unregister();
    else if (irqsoff_callbacks_kind == callbacks_record) fnhook_ops_unregister(&irqsoff_ops);
    irqsoff_callbacks_kind = callbacks_none;
}

// A callback may record while this CPU times a section with interrupts off and no record is
// being written on it; the CPU's disabled count is then raised.
trace_array_cpu* irqsoff_callback_prolog(u32* flags) {
    int cpu = this_cpu_id();
    if (!__atomic_load_n(&irqsoff_timing_cpu[cpu], __ATOMIC_RELAXED)) return nullptr;
    *flags = flags_read();
    if (*flags & eflags_if) return nullptr;
    trace_array_cpu* d = this_cpu_data(cpu);
    if (!d) return nullptr;
    if (__atomic_add_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST) == 1) return d;
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    return nullptr;
}

void timing_begin(trace_array* tr) {
    bool graph = irqsoff_options.value & irqsoff_opt_graph;
    if (int err = irqsoff_callbacks_start(graph)) {
        log_printf(KERN_INFO "irqsoff: could not register the function callbacks (%d)\n", err);
        return;
    }
    (void)tr;
    __atomic_store_n(&irqsoff_active, tracing_is_on() ? 1 : 0, __ATOMIC_RELEASE);
}

}  // namespace

void irqsoff_function_callback(uptr ip, uptr parent_ip, fnhook_ops*) {
    u32 flags;
    trace_array_cpu* d = irqsoff_callback_prolog(&flags);
    if (!d) return;
    trace_function_record(irqsoff_trace_array, ip, parent_ip, flags, u32(preempt_count()));
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
}

int irqsoff_graph_entry(graph_entry_info* info) {
    u32 flags;
    trace_array_cpu* d = irqsoff_callback_prolog(&flags);
    if (!d) return 0;
    int r = graph_entry_record_write(irqsoff_trace_array, info, flags, u32(preempt_count()));
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    return r;
}

void irqsoff_graph_return(graph_return_info* info) {
    u32 flags;
    trace_array_cpu* d = irqsoff_callback_prolog(&flags);
    if (!d) return;
    graph_return_record_write(irqsoff_trace_array, info, flags, u32(preempt_count()));
    __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
}

void irqoff_section_start(uptr hook_ip, uptr caller) {
    if (!__atomic_load_n(&irqsoff_active, __ATOMIC_ACQUIRE)) return;
    int cpu = this_cpu_id();
    if (__atomic_load_n(&irqsoff_timing_cpu[cpu], __ATOMIC_RELAXED)) return;
    trace_array* tr = irqsoff_trace_array;
    trace_array_cpu* d = this_cpu_data(cpu);
    if (!d || __atomic_load_n(&d->disabled, __ATOMIC_RELAXED)) return;
    __atomic_fetch_add(&d->disabled, 1, __ATOMIC_SEQ_CST);
    d->sequence = __atomic_load_n(&irqsoff_max_sequence, __ATOMIC_RELAXED);
    d->preempt_timestamp = latency_clock(tr, cpu);
    d->critical_start = caller ? caller : hook_ip;
    latency_boundary_record(tr, hook_ip, caller, flags_read(), u32(preempt_count()));
    __atomic_store_n(&irqsoff_timing_cpu[cpu], 1, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&d->disabled, 1, __ATOMIC_SEQ_CST);
}

void irqoff_section_stop(uptr hook_ip, uptr caller) {
    int cpu = this_cpu_id();
    if (!__atomic_load_n(&irqsoff_timing_cpu[cpu], __ATOMIC_RELAXED)) return;
    __atomic_store_n(&irqsoff_timing_cpu[cpu], 0, __ATOMIC_RELAXED);
    if (!__atomic_load_n(&irqsoff_active, __ATOMIC_ACQUIRE)) return;
    trace_array* tr = irqsoff_trace_array;
    trace_array_cpu* d = this_cpu_data(cpu);
    if (!d || !d->critical_start || __atomic_load_n(&d->disabled, __ATOMIC_RELAXED)) return;
    __atomic_fetch_add(&d->disabled, 1, __ATOMIC_SEQ_CST);
    latency_boundary_record(tr, hook_ip, caller, flags_read(), u32(preempt_count()));
    irqoff_latency_check(tr, d, caller ? caller : hook_ip, cpu);
    d->critical_start = 0;
    __atomic_fetch_sub(&d->disabled, 1, __ATOMIC_SEQ_CST);
}

// The section's length from its start time; a report keeps it as the maximum, the section's
// end and a snapshot of this CPU's trace, and starts a new sequence.
void irqoff_latency_check(trace_array* tr, trace_array_cpu* data, uptr end, int cpu) {
    u64 delta = latency_clock(tr, cpu) - data->preempt_timestamp;
    if (!latency_qualifies(delta)) return;
    u32 flags = irq_save();
    spinlock_raw_acquire(&latency_max_lock);
    // Another CPU may have reported a longer section meanwhile.
    if (latency_qualifies(delta) && !trace_stop_count) {
        __atomic_store_n(&trace_max_latency, delta, __ATOMIC_RELAXED);
        data->critical_end = end;
        trace_latency_snapshot_cpu(tr, current_task(), cpu);
        __atomic_fetch_add(&irqsoff_max_sequence, 1, __ATOMIC_RELAXED);
    }
    spinlock_raw_release(&latency_max_lock);
    irq_restore(flags);
}

// ---- the hooks

__attribute__((noinline)) void irqs_off_hook_slow() {
    uptr caller = uptr(__builtin_return_address(0));
    if (!preempt_tracing_applies() && irq_tracing_applies()) irqoff_section_start(uptr(&irqs_off_hook_slow), caller);
}

__attribute__((noinline)) void irqs_on_hook_slow() {
    uptr caller = uptr(__builtin_return_address(0));
    if (!preempt_tracing_applies() && irq_tracing_applies()) irqoff_section_stop(uptr(&irqs_on_hook_slow), caller);
}

void irqoff_section_begin(uptr caller) {
    if (!preempt_tracing_applies() && irq_tracing_applies()) irqoff_section_start(uptr(&irqoff_section_begin), caller);
}

void irqoff_section_end(uptr caller) {
    if (!preempt_tracing_applies() && irq_tracing_applies()) irqoff_section_stop(uptr(&irqoff_section_end), caller);
}

void preempt_off_hook(uptr address, uptr caller) {
    if (preempt_tracing_applies() && !irq_tracing_applies()) irqoff_section_start(address, caller);
}

void preempt_on_hook(uptr address, uptr caller) {
    if (preempt_tracing_applies() && !irq_tracing_applies()) irqoff_section_stop(address, caller);
}

// The count's own hooks; an NMI never opens or closes a section.
__attribute__((noinline)) void preempt_off_hook_slow() {
    if (in_nmi()) return;
    preempt_off_hook(uptr(&preempt_off_hook_slow), uptr(__builtin_return_address(0)));
}

__attribute__((noinline)) void preempt_on_hook_slow() {
    if (in_nmi()) return;
    preempt_on_hook(uptr(&preempt_on_hook_slow), uptr(__builtin_return_address(0)));
}

void irqoff_latency_pause() {
    if (!irqsoff_trace_type_read()) return;
    if (preempt_tracing_applies() || irq_tracing_applies())
        irqoff_section_stop(uptr(&irqoff_latency_pause), uptr(__builtin_return_address(0)));
}

void irqoff_latency_resume() {
    if (!irqsoff_trace_type_read()) return;
    if (preempt_tracing_applies() || irq_tracing_applies())
        irqoff_section_start(uptr(&irqoff_latency_resume), uptr(__builtin_return_address(0)));
}

// ---- the tracers

int latency_tracer_init(trace_array* tr, u32 type) {
    irqsoff_saved_options = latency_options_enter();
    __atomic_store_n(&trace_max_latency, 0, __ATOMIC_RELAXED);
    irqsoff_trace_array = tr;
    timing_clear_all();
    trace_reset_online_cpus(tr);
    __atomic_store_n(&irqsoff_trace_type, type, __ATOMIC_RELEASE);
    timing_begin(tr);
    return 0;
}

int irqsoff_tracer_init(trace_array* tr) { return latency_tracer_init(tr, irqsoff_type_irqs); }
int preemptoff_tracer_init(trace_array* tr) { return latency_tracer_init(tr, irqsoff_type_preempt); }
int preemptirqsoff_tracer_init(trace_array* tr) {
    return latency_tracer_init(tr, irqsoff_type_irqs | irqsoff_type_preempt);
}

void irqsoff_tracer_reset(trace_array*) {
    __atomic_store_n(&irqsoff_active, 0, __ATOMIC_RELEASE);
    // Off before the state goes: a hook that read the type still finds timing off.
    __atomic_store_n(&irqsoff_trace_type, 0, __ATOMIC_RELEASE);
    irqsoff_callbacks_stop(irqsoff_options.value & irqsoff_opt_graph);
    timing_clear_all();
    latency_options_leave(irqsoff_saved_options);
}

int irqsoff_option_set(u32 old_flags, u32 bit, int set) {
    if (bit != irqsoff_opt_graph) return -22;
    if (bool(old_flags & bit) == bool(set)) return 0;
    __atomic_store_n(&irqsoff_active, 0, __ATOMIC_RELEASE);
    irqsoff_callbacks_stop(old_flags & bit);
    timing_clear_all();
    __atomic_store_n(&trace_max_latency, 0, __ATOMIC_RELAXED);
    if (irqsoff_trace_array) trace_reset_online_cpus(irqsoff_trace_array);
    if (int err = irqsoff_callbacks_start(set)) {
        log_printf(KERN_INFO "irqsoff: could not register the function callbacks (%d)\n", err);
        return 0;
    }
    __atomic_store_n(&irqsoff_active, tracing_is_on() ? 1 : 0, __ATOMIC_RELEASE);
    return 0;
}

namespace {

void irqsoff_start(trace_array*) { __atomic_store_n(&irqsoff_active, 1, __ATOMIC_RELEASE); }
void irqsoff_stop(trace_array*) { __atomic_store_n(&irqsoff_active, 0, __ATOMIC_RELEASE); }

}  // namespace

namespace {

// In graph display the graph printer shows the listing; otherwise the worst latency's header
// and the default lines.
constexpr u32 irqsoff_graph_columns = graph_opt_cpu | graph_opt_proc | graph_opt_duration | graph_opt_abstime;
void irqsoff_listing_open(trace_iterator* iter) {
    if (irqsoff_options.value & irqsoff_opt_graph) graph_listing_open(iter);
}
void irqsoff_header_print(text_iterator* it) {
    if (irqsoff_options.value & irqsoff_opt_graph) graph_header_print(it, irqsoff_graph_columns);
    else trace_latency_header_print(static_cast<trace_iterator*>(it->private_data), it);
}
int irqsoff_line_print(trace_iterator* iter) {
    return (irqsoff_options.value & irqsoff_opt_graph) ? graph_line_print(iter, irqsoff_graph_columns) : trace_line_unhandled;
}

}  // namespace

#define LATENCY_TRACER(var, tracer_name, init_fn)                                                     \
    tracer_ops var = {                                                                                \
        .name = tracer_name, .init = init_fn, .reset = irqsoff_tracer_reset, .start = irqsoff_start, .stop = irqsoff_stop, \
        .open = irqsoff_listing_open, .pipe_open = irqsoff_listing_open, .close = graph_listing_close, \
        .pipe_close = graph_listing_close, .print_header = irqsoff_header_print,                      \
        .print_line = irqsoff_line_print, .set_flag = irqsoff_option_set,                             \
        .flag_changed = tracer_refuse_overwrite_clear, .flags = &irqsoff_options, .print_max = true,  \
        .use_max_tr = true,                                                                           \
    }
LATENCY_TRACER(irqsoff_tracer, "irqsoff", irqsoff_tracer_init);
LATENCY_TRACER(preemptoff_tracer, "preemptoff", preemptoff_tracer_init);
LATENCY_TRACER(preemptirqsoff_tracer, "preemptirqsoff", preemptirqsoff_tracer_init);
#undef LATENCY_TRACER

}  // namespace kern
