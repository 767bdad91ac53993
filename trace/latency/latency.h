#pragma once
// The scheduler probes and command-name recording, and the latency tracers: interrupts-off,
// preemption-off and both (timing sections between the hooks of trace/latency/irq_hooks.h),
// and wake-up latency (from the wake-up of the task followed to its switch-in).
#include "base/spinlock.h"
#include "base/types.h"
#include "trace/latency/irq_hooks.h"

namespace kern {

struct trace_array;
struct trace_array_cpu;
struct task_record;
struct tracer_ops;
struct fnhook_ops;

// ---- scheduler probes (sched_probes.cpp)

extern s32 sched_probe_users;
extern s32 switch_record_users;
extern trace_array* switch_trace_array;

// Counted users of command-name recording: the first attaches the probes, the last detaches.
void command_recording_start();
void command_recording_stop();
int sched_probes_register();
void sched_probes_unregister();
// Context-switch and wake-up records into a trace array, for counted users.
void switch_records_array_set(trace_array* tr);
void switch_records_start();
void switch_records_stop();
void tracers_switch_probe(void* data, task_record* prev, task_record* next);
void tracers_wakeup_probe(void* data, task_record* woken, int success);

// The records (after the 12-byte header): type 2 previous -> next, type 3 waker -> woken.
struct switch_trace_record {
    u8 header[12];
    u32 prev_pid, next_pid, next_cpu;
    u8 prev_prio, prev_state, next_prio, next_state;
};
static_assert(sizeof(switch_trace_record) == 28);
void switch_record_fill(switch_trace_record* r, task_record* prev, task_record* next);

// No-op tracer (nop_tracer.cpp).
extern trace_array* nop_trace_array;
int nop_option_set(u32 old_flags, u32 bit, int set);

// ---- shared by the latency tracers (latency_common.cpp)

// A function-entry record for a section boundary.
void latency_boundary_record(trace_array* tr, uptr ip, uptr caller, u32 flags, u32 preempt);
// True when a latency of delta ns is reported: at or over a set threshold, else over the
// maximum.
bool latency_qualifies(u64 delta);
// The trace clock of cpu, read without a preemption check (the hooks run with interrupts off).
u64 latency_clock(trace_array* tr, int cpu);
// Recording options the tracers switch on while they run, and restore after.
u32 latency_options_enter();
void latency_options_leave(u32 saved);
// Offers the latency tracers to the trace core (from its start-up).
void latency_tracers_register();

// ---- interrupts-off and preemption-off tracers (irqoff_tracer.cpp)

extern s32 irqsoff_active;
extern s32 irqsoff_timing_cpu[];
extern trace_array* irqsoff_trace_array;
extern u32 irqsoff_max_sequence;
extern u32 irqsoff_saved_options;
extern tracer_ops irqsoff_tracer, preemptoff_tracer, preemptirqsoff_tracer;

void irqoff_section_start(uptr hook_ip, uptr caller);
void irqoff_section_stop(uptr hook_ip, uptr caller);
// Ends a section: keeps its length as the maximum with a snapshot when it qualifies.
void irqoff_latency_check(trace_array* tr, trace_array_cpu* data, uptr end, int cpu);
int latency_tracer_init(trace_array* tr, u32 type);
int irqsoff_tracer_init(trace_array* tr);
int preemptoff_tracer_init(trace_array* tr);
int preemptirqsoff_tracer_init(trace_array* tr);
void irqsoff_tracer_reset(trace_array* tr);
int irqsoff_option_set(u32 old_flags, u32 bit, int set);
// What runs inside a section: function-entry records, or graph records in graph display.
struct graph_entry_info;
struct graph_return_info;
void irqsoff_function_callback(uptr ip, uptr parent_ip, fnhook_ops*);
int irqsoff_graph_entry(graph_entry_info* info);
void irqsoff_graph_return(graph_return_info* info);

// ---- wake-up latency tracer (wakeup_tracer.cpp)

extern trace_array* wakeup_trace_array;
extern task_record* wakeup_task;
extern s32 wakeup_cpu;
extern s32 wakeup_current_cpu;
extern u32 wakeup_prio;
extern s32 wakeup_rt_only;
extern s32 wakeup_active;
extern tracer_ops wakeup_tracer, wakeup_rt_tracer;

void wakeup_lock_take();
void wakeup_lock_give();
int wakeup_tracer_init(trace_array* tr);
int wakeup_rt_tracer_init(trace_array* tr);
void wakeup_tracer_reset(trace_array* tr);
void wakeup_reset(trace_array* tr);
int wakeup_option_set(u32 old_flags, u32 bit, int set);
void wakeup_latency_probe(void* data, task_record* woken, int success);
void wakeup_latency_switch_probe(void* data, task_record* prev, task_record* next);
void wakeup_migrate_probe(void* data, task_record* task, int cpu);
// Callbacks may record: preemption off, on wakeup_current_cpu, its disabled count was 0
// (now raised). Returns 0 with everything undone otherwise.
int wakeup_callback_prolog(trace_array* tr, trace_array_cpu** data, u32* preempt);
// What runs while a task is followed, on the CPU it was last moved to.
void wakeup_function_callback(uptr ip, uptr parent_ip, fnhook_ops*);
int wakeup_graph_entry(graph_entry_info* info);
void wakeup_graph_return(graph_return_info* info);

// ---- the listing of the latency tracers (latency_listing.cpp)

struct trace_iterator;
struct text_iterator;
// The worst latency's header: its length, CPU, task and section ends, then the legend.
void trace_latency_header_print(trace_iterator* iter, text_iterator* it);

}  // namespace kern
