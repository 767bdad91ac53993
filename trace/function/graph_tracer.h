#pragma once
// The function-graph tracer: on entry of a traced function the graph caller swaps the caller's
// return address for the return trampoline and pushes a record on the task's return stack; the
// trampoline pops it, reports the return and goes on at the saved address.
//
//   caller --call--> f: [site] -> stub -> graph caller: slot = trampoline, push {ret, f, t0, fp}
//   f: ret --------> trampoline: pop (fp checked) -> return callback -> jmp ret
#include <cstddef>

#include "base/types.h"
#include "sched/waits/mutex.h"
#include "trace/trace_record.h"

namespace kern {

struct task_record;
struct trace_array;
struct trace_iterator;
struct tracetext_buffer;
struct text_iterator;
struct tracer_ops;

constexpr int graph_stack_depth = 50;

struct graph_return_record {
    u32 ret;
    u32 func;
    u64 calltime;
    u64 subtime;   // time in traced callees (the profiler's)
    u32 fp;
};
static_assert(sizeof(graph_return_record) == 28);
constexpr u32 graph_stack_bytes = graph_stack_depth * sizeof(graph_return_record);
static_assert(graph_stack_bytes == 1400);

struct graph_entry_info {
    u32 func;
    s32 depth;
};
struct graph_return_info {
    u32 func;
    u64 calltime;
    u64 rettime;
    u32 overrun;
    s32 depth;
};

// The ring records (types 11 and 10).
struct graph_entry_trace_record {
    trace_record_header header;
    u32 func;
    s32 depth;
};
static_assert(sizeof(graph_entry_trace_record) == 20);
struct graph_return_trace_record {
    trace_record_header header;
    u32 func;
    u64 calltime;
    u64 rettime;
    u32 overrun;
    s32 depth;
};
static_assert(sizeof(graph_return_trace_record) == 40 && offsetof(graph_return_trace_record, rettime) == 24);

using graph_entry_func = int (*)(graph_entry_info* info);
using graph_return_func = void (*)(graph_return_info* info);

extern "C" {
void graph_return_trampoline();
// Where a corrupted return stack continues: the real return address is unknown.
[[noreturn]] KERN_ASMLINKAGE void graph_return_halt();
// Entered from the graph caller and the trampoline.
KERN_ASMLINKAGE void graph_return_hook(uptr* slot, uptr function, uptr frame_pointer);
KERN_ASMLINKAGE uptr graph_return_pop(uptr frame_pointer);
}

extern graph_entry_func graph_entry_callback_slot;
extern graph_return_func graph_return_callback_slot;
extern int graph_active;
extern trace_array* graph_trace_array;
extern int graph_skip_irqs;

// The graph function filter's entries (the filter file fills them).
constexpr int graph_filter_max = 32;
extern uptr graph_filter_functions[graph_filter_max];
extern int graph_filter_count;
extern int graph_filter_on;
extern sleeping_mutex graph_filter_mutex;
// Adds the functions a pattern names (or removes them, negated): 0, -16 when the filter is
// full, -22 when nothing matched, -19 when function tracing is dead. Edits the pattern.
int graph_filter_set(char* pattern, int length);

int graph_entry_stub(graph_entry_info* info);   // returns 0: nothing is hooked
void graph_return_stub(graph_return_info* info);
int graph_tracer_register(graph_return_func ret, graph_entry_func entry);
void graph_tracer_unregister();
int graph_return_push(uptr ret, uptr function, s32* depth, uptr frame_pointer);
void graph_return_stack_init_task(task_record* t);
void graph_return_stack_free_task(task_record* t);
void graph_idle_stack_init(task_record* t, int cpu);
void graph_switch_probe(void* data, task_record* prev, task_record* next);
struct notify_block;
int graph_power_event(notify_block* nb, unsigned long event, void* data);

// The plugin.
int graph_entry_callback(graph_entry_info* info);
void graph_return_callback(graph_return_info* info);
int graph_thresh_entry(graph_entry_info* info);
void graph_thresh_return(graph_return_info* info);
// The type-11 and type-10 records into tr (nothing while the CPU's recording is off); the
// entry gives 1 when a record was written. Callers hold the CPU's disabled count.
int graph_entry_record_write(trace_array* tr, graph_entry_info* info, u32 flags, u32 pc);
void graph_return_record_write(trace_array* tr, graph_return_info* info, u32 flags, u32 pc);
void graph_function_record(trace_array* tr, uptr function, uptr caller, u32 flags, u32 preempt);
int callgraph_tracer_setup(trace_array* tr);
void callgraph_tracer_reset(trace_array* tr);
int graph_option_set(u32 old_flags, u32 bit, int set);
extern tracer_ops graph_tracer;
int graph_tracer_plugin_register();

#if !KERN_IMAGE
// Host tests: every stack handed out by a registration taken back.
void graph_forget();
#endif

// ---- text (graph_text.cpp) ----
enum : u32 {
    graph_opt_overrun = 0x1,
    graph_opt_cpu = 0x2,
    graph_opt_overhead = 0x4,
    graph_opt_proc = 0x8,
    graph_opt_duration = 0x10,
    graph_opt_abstime = 0x20,
    graph_opt_irqs = 0x40,
    graph_opt_raw = 0x80,
};
struct tracer_option;
extern tracer_option graph_tracer_options;   // the graph tracer's own options, bits as above

struct graph_cpu_state {
    s32 last_pid;
    s32 depth;
    s32 irq_depth;
    uptr entered[graph_stack_depth];
};
struct graph_print_state {
    graph_cpu_state cpu[4];
    int retry;   // an entry line the pipe consumed but could not print
    int retry_cpu;
    graph_entry_trace_record saved;
};

// The interrupt-entry text range (the base layer's, set when the tracer is offered).
extern uptr graph_irq_text_start, graph_irq_text_end;

void graph_listing_open(trace_iterator* iter);
void graph_listing_close(trace_iterator* iter);
int graph_line_print(trace_iterator* iter, u32 flags);
int graph_print(trace_iterator* iter);
void graph_header_print(text_iterator* it, u32 flags);
void graph_header_print_default(text_iterator* it);
int graph_duration_print(u64 duration, tracetext_buffer* b);

}  // namespace kern
