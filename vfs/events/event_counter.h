#pragma once
// Event counters: a 64-bit count that writers add to and readers take (whole, or one at a
// time in semaphore mode), also signalled from inside the kernel.
#include "base/types.h"
#include "sched/waits/wait.h"

namespace kern {

struct open_file;
struct file_ops;

constexpr u32 event_counter_semaphore = 0x1;
constexpr u64 event_counter_max = ~0ull;

struct event_counter_context {
    s32 use_count;  // atomic
    wait_head_record queue;  // its lock guards the rest
    u64 count;
    u32 flags;
};

long event_counter_fd_flags_call(u32 count, u32 flags);
long event_counter_fd_call(u32 count);

// Adds n (clamped so that the count stops at all ones) and wakes readers: the amount added, or
// -22 for a negative n. Safe from interrupt handlers.
int event_counter_signal(event_counter_context* context, int n);
open_file* event_counter_file_get(int fd);
event_counter_context* event_counter_context_from_file(open_file* file);
event_counter_context* event_counter_context_get(int fd);
void event_counter_context_hold(event_counter_context* context);
void event_counter_context_put(event_counter_context* context);
// Takes what a non-blocking read would and unlinks the entry: 0, or -11 when nothing was taken.
int event_counter_wait_remove(event_counter_context* context, wait_entry_record* entry, u64* count);

// The readiness bits of a count (readable, writable, error).
u32 event_counter_poll_mask(u64 count);
// The read's work without the copy: 0 with *taken set, -11 or -512.
int event_counter_read_core(event_counter_context* context, bool nonblocking, u64* taken);

extern const file_ops event_counter_file_ops;

}  // namespace kern
