// The graph tracer plugin: entry and return records into the trace buffer, one CPU at a time
// under the per-CPU disabled counter, so a nested call on this CPU (an NMI) writes nothing.
#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"

namespace kern {

// Turns the graph tracer's callbacks into entry and return records in the ring of
// graph_trace_array. Setup stores that array and registers a callback pair with the return-stack
// code, which asks the entry callback whether to hook a call and hands the finished call to the
// return callback. The callbacks write through cpu_guarded, while graph_function_record calls the
// two writers directly. An entry callback that answers 0 leaves the call unhooked, so no return
// record follows it.
trace_array* graph_trace_array;
int graph_skip_irqs;

namespace {

// Asked for calls at depth 0 alone: a refused call is never pushed, so its callees arrive at depth
// 0 too and are tested themselves, while the callees of an accepted call arrive deeper and pass
// unasked. With the filter on and no match, an empty list included, the answer is no.
bool graph_filter_pass(uptr function) {
    if (!graph_filter_on) return true;
    task_record* t = current_task();
    for (int i = 0; i < graph_filter_count; i++) {
        if (graph_filter_functions[i] != function) continue;
        // Marks a match made inside a hard interrupt, so that graph_entry_callback keeps this
        // function and its callees even while graph_skip_irqs is set. A match outside an interrupt
        // clears the mark again.
        if (in_hardirq()) t->trace_recursion_bits |= graph_recursion_hardirq;
        else t->trace_recursion_bits &= ~graph_recursion_hardirq;
        return true;
    }
    return false;
}

// Runs fn with interrupts off when this CPU's disabled counter was 0; 0 when it was busy.
template <typename F>
int cpu_guarded(F fn) {
    trace_array* tr = graph_trace_array;
    if (!tr) return 0;
    u32 flags = irq_save();
    int result = 0;
    trace_array_cpu* d = tr->data[this_cpu_id()];
    // The counter going from 0 to 1 means this CPU was idle here. With interrupts off, an NMI is
    // what can still nest; it sees 2, skips fn and takes its own count back, so the decrement
    // below is needed on the busy path as well.
    if (d && __atomic_add_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST) == 1) result = fn(tr, flags, u32(preempt_count()));
    if (d) __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    irq_restore(flags);
    return result;
}

}  // namespace

int graph_entry_record_write(trace_array* tr, graph_entry_info* info, u32 flags, u32 pc) {
    if (__atomic_load_n(&trace_function_off[this_cpu_id()], __ATOMIC_RELAXED)) return 0;
    ring_event* e = trace_buffer_reserve(tr->ring, trace_type_function_entry, sizeof(graph_entry_trace_record), flags, pc);
    if (!e) return 0;
    // A reserved event has to be committed, so nothing may leave the function between here and
    // ring_commit.
    auto* r = static_cast<graph_entry_trace_record*>(ring_event_payload(e));
    r->func = info->func;
    r->depth = info->depth;
    ring_commit(tr->ring, e);
    return 1;
}

void graph_return_record_write(trace_array* tr, graph_return_info* info, u32 flags, u32 pc) {
    if (__atomic_load_n(&trace_function_off[this_cpu_id()], __ATOMIC_RELAXED)) return;
    ring_event* e = trace_buffer_reserve(tr->ring, trace_type_function_return, sizeof(graph_return_trace_record), flags, pc);
    if (!e) return;
    auto* r = static_cast<graph_return_trace_record*>(ring_event_payload(e));
    r->func = info->func;
    r->calltime = info->calltime;
    r->rettime = info->rettime;
    r->overrun = info->overrun;
    r->depth = info->depth;
    ring_commit(tr->ring, e);
}

int graph_entry_callback(graph_entry_info* info) {
    if (fnhook_pid_filter_active() && !(current_task()->trace_state & fnhook_trace_state_pid)) return 0;
    if (info->depth == 0 && !graph_filter_pass(info->func)) return 0;
    if (graph_skip_irqs && !(current_task()->trace_recursion_bits & graph_recursion_hardirq) && in_hardirq()) return 0;
    return cpu_guarded([info](trace_array* tr, u32 flags, u32 pc) { return graph_entry_record_write(tr, info, flags, pc); });
}

void graph_return_callback(graph_return_info* info) {
    cpu_guarded([info](trace_array* tr, u32 flags, u32 pc) {
        graph_return_record_write(tr, info, flags, pc);
        return 1;
    });
}

int graph_thresh_entry(graph_entry_info* info) {
    // With a threshold set the call is hooked without an entry record, because its duration is
    // known only at its return.
    if (__atomic_load_n(&trace_threshold_ns, __ATOMIC_RELAXED)) return 1;
    return graph_entry_callback(info);
}

void graph_thresh_return(graph_return_info* info) {
    u64 threshold = __atomic_load_n(&trace_threshold_ns, __ATOMIC_RELAXED);
    // With a threshold of 5000 ns, a call from 1000 to 7000 is written and one from 1000 to 4000
    // is not.
    if (!threshold || info->rettime - info->calltime >= threshold) graph_return_callback(info);
}

// Shows a plain function event as a graph call: an entry and a return at depth 0 with the same
// time, hence a duration of 0.
void graph_function_record(trace_array* tr, uptr function, uptr, u32 flags, u32 pc) {
    graph_entry_info entry = {u32(function), 0};
    u64 now = trace_now(tr, this_cpu_id());
    graph_return_info ret = {u32(function), now, now, 0, 0};
    graph_entry_record_write(tr, &entry, flags, pc);
    graph_return_record_write(tr, &ret, flags, pc);
}

int callgraph_tracer_setup(trace_array* tr) {
    // Set before registering, since callbacks can arrive as soon as the hook is on and cpu_guarded
    // drops records while this is null.
    graph_trace_array = tr;
    // The pair is chosen once, here; a threshold set later is not looked at by the plain pair.
    int r = trace_threshold_ns ? graph_tracer_register(graph_thresh_return, graph_thresh_entry)
                            : graph_tracer_register(graph_return_callback, graph_entry_callback);
    return r;
}

void callgraph_tracer_reset(trace_array*) {
    graph_tracer_unregister();
}

int graph_option_set(u32, u32 bit, int set) {
    // The option says show interrupts and the variable says skip them, hence the negation.
    if (bit == graph_opt_irqs) graph_skip_irqs = !set;
    return 0;
}

tracer_ops graph_tracer = {
    .name = "call_graph",
    .init = callgraph_tracer_setup,
    .reset = callgraph_tracer_reset,
    .open = graph_listing_open,
    .pipe_open = graph_listing_open,
    .close = graph_listing_close,
    .pipe_close = graph_listing_close,
    .print_header = graph_header_print_default,
    .print_line = graph_print,
    .set_flag = graph_option_set,
    .flags = &graph_tracer_options,
};

#if KERN_IMAGE
extern "C" char irq_entry_text_start[], irq_entry_text_end[];
#endif

int graph_tracer_plugin_register() {
#if KERN_IMAGE
    graph_irq_text_start = uptr(irq_entry_text_start);
    graph_irq_text_end = uptr(irq_entry_text_end);
#endif
    return tracer_add(&graph_tracer);
}

}  // namespace kern
