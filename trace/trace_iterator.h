#pragma once
// Readers of the trace: the iterator each open listing or pipe (and the fatal-error dump)
// works through, the per-CPU merge by time stamp, and the line printer.
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "trace/trace_core.h"
#include "trace/trace_text.h"

namespace kern {

struct ring_iter;
struct trace_record_header;

constexpr u32 trace_iter_latency_format = 1u << 0;
constexpr u32 trace_iter_overrun = 1u << 1;

struct trace_iterator {
    trace_array* tr;
    tracer_ops* trace;          // private copy of the current tracer
    tracer_ops trace_copy;
    void* tracer_data;
    int cpu_file;               // -1: all CPUs
    sleeping_mutex mutex;
    ring_iter* ring_iters[trace_cpus];
    u32 iter_flags;
    tracetext_buffer tmp_seq;   // scratch pieces (symbols, flags) of a line
    tracetext_buffer seq;       // the line being built
    trace_record_header* ent;
    u32 lost_events;
    int leftover;
    u32 ent_size;
    int cpu;
    u64 ts;
    s64 pos;
    s64 idx;
    u32 started;
    u32 options;                // the option word the line is printed with
};

constexpr int trace_all_cpus = -1;

void trace_iterator_init(trace_iterator* iter, trace_array* tr, int cpu_file);
trace_record_header* trace_earliest_entry_find(trace_iterator* iter, int* cpu, u64* ts, u32* lost);
trace_record_header* trace_iter_next_entry(trace_iterator* iter);
void trace_event_consume(trace_iterator* iter);
int trace_line_print(trace_iterator* iter);
int trace_iter_empty(trace_iterator* iter);
void tracer_default_wait(trace_iterator* iter);
void trace_pipe_poll_wait(trace_iterator* iter);

// The pipe's read loop over an iterator (also the test entry): bytes copied, 0 at end of file,
// -11 when non-blocking and empty, -4 on a signal.
long trace_pipe_read_iter(trace_iterator* iter, bool nonblocking, char* user_buffer, u32 count);
// The pipe's splice: whole pages of lines into the pipe (also the test entry). Bytes placed,
// 0 at end of file, -11 when non-blocking and empty, or the pipe's error.
struct pipe_record;
struct pipe_buffer_ops;
long trace_pipe_splice_iter(trace_iterator* iter, bool nonblocking, pipe_record* pipe, u32 length, u32 flags);
extern const pipe_buffer_ops trace_splice_page_ops;

// Fatal errors: stop recording and print the buffers to the log (at most once per boot).
void trace_dump_to_log(u32 mode);
extern u32 trace_dump_mode;
int trace_dump_notifiers_register();

}  // namespace kern
