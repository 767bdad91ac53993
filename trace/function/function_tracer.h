#pragma once
// The function tracer plugin and its trace-on / trace-off function commands.
#include "trace/function/fnhook.h"
#include "trace/trace_core.h"

namespace kern {

extern trace_array* fn_trace_array;
extern int fn_tracing_on;
extern tracer_option fn_tracer_options;
extern fnhook_ops fn_tracer_ops;
extern fnhook_ops fn_tracer_stack_ops;
extern tracer_ops function_tracer;
extern fnhook_probe_ops trace_on_probe_kind;
extern fnhook_probe_ops trace_off_probe_kind;

void fn_tracer_callback(uptr ip, uptr parent_ip, fnhook_ops*);
void fn_tracer_callback_preempt_only(uptr ip, uptr parent_ip, fnhook_ops*);
void fn_tracer_callback_stack(uptr ip, uptr parent_ip, fnhook_ops*);
int fn_tracer_start(trace_array* tr);
void fn_tracer_stop(trace_array* tr);
void fn_tracer_buffers_reset(trace_array* tr);
int fn_tracer_option_set(u32 old_flags, u32 option, int set);

void trace_halt_probe(uptr ip, uptr parent_ip, void** data);
void trace_resume_probe(uptr ip, uptr parent_ip, void** data);
int trace_onoff_command(fnhook_hash* hash, char* pattern, char* command, char* parameter, int enable);
// The two commands on the command list (the filter files take them); 0 or -16.
int fn_tracer_commands_register();
// The tracer plugin, once the trace core runs.
int fn_tracer_register();

}  // namespace kern
