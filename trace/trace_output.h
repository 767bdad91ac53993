#pragma once
// Record types and their four output forms (text, raw, hex, binary), the core records'
// printers and the context prefix in front of each line.
#include "base/types.h"
#include "trace/trace_event.h"

namespace kern {

struct trace_iterator;
struct tracetext_buffer;

using trace_print_fn = int (*)(trace_iterator* iter, u32 flags);
struct trace_event_output_ops {
    trace_print_fn text;
    trace_print_fn raw;
    trace_print_fn hex;
    trace_print_fn binary;
};

// A registration: trace_output_registration whose functions are a trace_event_output_ops.
using trace_event_type = trace_output_registration;
constexpr u32 trace_event_type_buckets = 128;
constexpr u32 trace_event_type_max = 65535;
constexpr u32 trace_event_fixed_max = 14;
extern u32 trace_event_next_type;

u32 trace_event_type_register(trace_event_type* type);
int trace_event_type_unregister(trace_event_type* type);
int trace_event_type_unregister_locked(trace_event_type* type);
trace_event_type* trace_event_type_find(u32 id);
void trace_event_types_read_lock();
void trace_event_types_read_unlock();
inline const trace_event_output_ops* trace_event_type_ops(const trace_event_type* t) {
    return static_cast<const trace_event_output_ops*>(t->functions);
}
int trace_output_nop(trace_iterator* iter, u32 flags);
// The core's own types (1-6, 10-12), registered once at start-up.
int trace_output_core_register();

int trace_print_context(trace_iterator* iter);
int trace_print_lat_context(trace_iterator* iter);
int trace_print_lat_flags(tracetext_buffer* b, u8 flags, u8 preempt);
int trace_print_msg_only(trace_iterator* iter);
int trace_bprint_msg_only(trace_iterator* iter);
char trace_state_letter(u32 state);

// The ring's layouts, for the format files of events.
struct text_iterator;
int ring_page_header_print(tracetext_buffer* b);
int ring_event_header_print(tracetext_buffer* b);

#if !KERN_IMAGE
void trace_event_types_forget();
#endif

}  // namespace kern
