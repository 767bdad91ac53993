#pragma once
// Trace clocks: the 64-bit time stamps the trace rings store as deltas. The local clock is fast
// and monotonic per CPU; the global one is ordered across CPUs at the cost of one shared lock;
// the counter orders events without carrying time.
#include "base/lib/atomic64.h"
#include "base/types.h"

namespace kern {

using trace_clock_fn = u64 (*)();

struct trace_clock_entry {
    trace_clock_fn clock;
    const char* name;
};
constexpr int trace_clock_count = 3;
extern const trace_clock_entry trace_clock_table[trace_clock_count];
extern u32 trace_clock_index;

// The last value the global clock handed out and its ticket lock (low byte: the ticket being
// served, high byte: the next ticket to draw).
struct tclock_global_record {
    u64 last_value;
    u16 ticket_word;
};
extern tclock_global_record tclock_global_state;
extern atomic_u64 tclock_counter_value;

u64 tclock_local();
u64 tclock_plain();
u64 tclock_global();
u64 tclock_counter();

// The table entry a control-file write names (surrounding white space ignored; at most 63
// bytes): its index, or -22.
int trace_clock_lookup(const char* text, size_t count);
// The three names on one line, the selected one in brackets, into buf (at most size bytes
// with the terminator); returns the length written.
size_t trace_clock_names_show(char* buf, size_t size);

}  // namespace kern
