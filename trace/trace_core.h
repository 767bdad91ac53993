#pragma once
// The trace core: the global and snapshot trace arrays, the tracers and the switches every
// recording helper consults.
//
//   trace_global.ring ----- per-CPU rings that tracers and events record into
//   trace_max.ring -------- the snapshot latency tracers swap with (2 pages until needed)
//   trace_current_tracer -> tracer_ops (the no-op tracer until another is chosen)
#include <cstdarg>

#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "trace/trace_record.h"

namespace kern {

struct trace_ring;
struct ring_event;
struct trace_iterator;
struct text_iterator;
struct open_file;
struct register_frame;
struct task_record;
struct pipe_record;
struct trace_event_desc;

constexpr int trace_cpus = 4;

struct trace_array_cpu {
    s32 disabled;               // atomic; the core writes nothing for this CPU while non-zero
    u64 saved_latency;
    uptr critical_start;
    uptr critical_end;
    s32 nice;                   // static priority - 120
    u32 policy;
    u32 rt_priority;
    u32 skipped_entries;
    u64 preempt_timestamp;
    s32 pid;
    u32 uid;
    char command_name[16];
    u32 sequence;               // kept by the latency tracers
};

struct trace_array {
    trace_ring* ring;
    u32 entries;                // bytes per CPU
    int cpu;
    int buffer_disabled;
    u64 start_time;
    trace_array_cpu* data[trace_cpus];
};

extern trace_array trace_global;
extern trace_array trace_max;

// A tracer's own options: the current value and a table ended by a null name.
struct tracer_opt {
    const char* name;
    u32 bit;
};
struct tracer_option {
    u32 value;
    tracer_opt* opts;
};

// Line results of the print functions.
constexpr int trace_line_partial = 0, trace_line_handled = 1, trace_line_unhandled = 2, trace_line_no_consume = 3;

struct tracer_ops {
    const char* name;
    int (*init)(trace_array* tr);
    void (*reset)(trace_array* tr);
    void (*start)(trace_array* tr);
    void (*stop)(trace_array* tr);
    void (*open)(trace_iterator* iter);
    void (*pipe_open)(trace_iterator* iter);
    void (*wait_pipe)(trace_iterator* iter);
    void (*close)(trace_iterator* iter);
    void (*pipe_close)(trace_iterator* iter);
    long (*read)(trace_iterator* iter, open_file* file, char* user_buffer, u32 count, s64* position);
    long (*splice_read)(trace_iterator* iter, open_file* file, s64* position, pipe_record* pipe, u32 length, u32 flags);
    void (*print_header)(text_iterator* it);
    int (*print_line)(trace_iterator* iter);
    int (*set_flag)(u32 old_flags, u32 bit, int set);
    int (*flag_changed)(tracer_ops* tracer, u32 mask, int set);
    tracer_ops* next;
    tracer_option* flags;
    bool print_max;
    bool use_max_tr;
    u8 enabled;
};

// Option bits (bit n is the option at index n of the option name table).
enum : u32 {
    trace_opt_print_parent = 1u << 0,
    trace_opt_sym_offset = 1u << 1,
    trace_opt_sym_addr = 1u << 2,
    trace_opt_verbose = 1u << 3,
    trace_opt_raw = 1u << 4,
    trace_opt_hex = 1u << 5,
    trace_opt_bin = 1u << 6,
    trace_opt_block = 1u << 7,
    trace_opt_stacktrace = 1u << 8,
    trace_opt_printk = 1u << 9,
    trace_opt_preempt_only = 1u << 10,
    trace_opt_annotate = 1u << 12,
    trace_opt_userstacktrace = 1u << 13,
    trace_opt_sym_userobj = 1u << 14,
    trace_opt_printk_msgonly = 1u << 15,
    trace_opt_context_info = 1u << 16,
    trace_opt_latency_format = 1u << 17,
    trace_opt_graph_1 = 1u << 18,
    trace_opt_graph_2 = 1u << 19,
    trace_opt_record_cmd = 1u << 20,
    trace_opt_overwrite = 1u << 21,
    trace_opt_stop_on_free = 1u << 22,
    trace_opt_irq_info = 1u << 23,
    trace_opt_record_tgid = 1u << 24,
};

extern u32 trace_option_word;
extern bool trace_enabled;
extern int trace_disabled;
extern u32 trace_buffer_bytes_per_cpu;
extern int trace_buffers_expanded;
extern int trace_stop_count;
extern int trace_stopped;
extern int trace_selftest_running;
extern tracer_ops* trace_tracers;
extern tracer_ops* trace_current_tracer;
extern tracer_ops nop_tracer;
extern sleeping_mutex trace_types_mutex;
extern spinlock trace_max_lock;
extern u64 trace_max_latency;
extern u64 trace_threshold_ns;
extern wait_head_record trace_wait_queue;
extern u32 trace_cpu_mask;
extern char trace_boot_tracer[100];
extern s32 trace_function_off[trace_cpus];   // per-CPU function-tracing-off count
extern u32 trace_dump_mode;

// Recording helpers.
ring_event* trace_buffer_reserve(trace_ring* ring, u16 type, u32 size, u32 saved_flags, u32 preempt);
ring_event* tracebuf_reserve_current(trace_ring** out, u16 type, u32 size, u32 saved_flags, u32 preempt);
void trace_header_fill(trace_record_header* header, u32 saved_flags, u32 preempt);
int trace_record_filter_out(trace_event_desc* event, void* record, trace_ring* ring, ring_event* ring_ev);
void tracebuf_commit_current(trace_ring* ring, ring_event* event, u32 saved_flags, u32 preempt);
void trace_commit_wake(trace_ring* ring, ring_event* event, u32 saved_flags, u32 preempt);
void trace_commit_regs(trace_ring* ring, ring_event* event, u32 saved_flags, u32 preempt, register_frame* regs);
void trace_function_record(trace_array* tr, uptr ip, uptr parent_ip, u32 saved_flags, u32 preempt);
void trace_function_record_if_enabled(trace_array* tr, uptr ip, uptr parent_ip, u32 saved_flags, u32 preempt);
void trace_stack_record(trace_ring* ring, u32 saved_flags, int skip, u32 preempt, register_frame* regs);
void trace_stack_record_opt(trace_ring* ring, u32 saved_flags, int skip, u32 preempt);
void trace_stack_record_now(trace_array* tr, u32 saved_flags, int skip, u32 preempt);
void trace_stack_dump();
void trace_user_stack_record(trace_ring* ring, u32 saved_flags, u32 preempt);
// A user stack record holds up to eight addresses, ended by the mark when fewer.
constexpr u32 user_stack_entries = 8, user_stack_end_mark = 0xffffffffu;
struct register_frame;
u32 user_stack_walk(const register_frame* frame, u32* at);
void trace_reader_wake_schedule();
void trace_readers_wake();

// Switches.
int tracing_is_on();
void trace_recording_stop();
void trace_recording_start();
void tracing_stop();
void tracing_start();
void trace_disable_permanent();
u64 trace_now(trace_array* tr, int cpu);
void trace_reset_cpu(trace_array* tr, int cpu);
void trace_reset_online_cpus(trace_array* tr);
void trace_reset_cpu_global(int cpu);
void trace_reset_global();

// Sizes.
int trace_buffers_resize(u32 bytes);
long trace_resize(u32 bytes);
int trace_buffers_expand();
constexpr u32 trace_buffer_min_bytes = 1;   // rings round up to their 2-page minimum

// Tracers.
int tracer_add(tracer_ops* tracer);
void tracer_remove(tracer_ops* tracer);
int trace_tracer_switch(const char* name);
int tracer_default_set_flag(u32 old_flags, u32 bit, int set);
int tracer_refuse_overwrite_clear(tracer_ops* tracer, u32 mask, int set);
int tracer_init_call(tracer_ops* tracer, trace_array* tr);

// Latency snapshots.
void trace_latency_snapshot(trace_array* tr, task_record* task, int cpu);
void trace_latency_snapshot_cpu(trace_array* tr, task_record* task, int cpu);
void trace_latency_snapshot_fill(trace_array* tr, task_record* task, int cpu);

// Options (trace/trace_options.cpp).
extern const char* const trace_option_names[];
int trace_option_set(u32 mask, int set);
int tracer_option_set(tracer_option* set, tracer_opt* opt, int on);

// Start-up: the rings of both arrays at their first size. 0 or -12.
int trace_core_start(u32 bytes_per_cpu);
// After the CPUs started at boot are up: a buffer for each of them.
void trace_cpu_buffers_start();
// The clock file's choice, for both arrays' rings.
int trace_clock_select(int index);
extern int trace_clock_current;

// Messages (trace/trace_message.cpp).
int tracebuf_vprintf_binary(uptr ip, const char* fmt, va_list ap);
int tracebuf_vprintf_text(trace_array* tr, uptr ip, const char* fmt, va_list ap);
int trace_vprintk_global(uptr ip, const char* fmt, va_list ap);
int trace_array_printk(trace_array* tr, uptr ip, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int tracebuf_printf_binary(uptr ip, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int trace_message_binary_va(uptr ip, const char* fmt, va_list ap);
int trace_message_text(uptr ip, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#if !KERN_IMAGE
// Host tests: drop the rings, the tracers and the switches back to their first state.
void trace_core_forget();
#endif

}  // namespace kern
