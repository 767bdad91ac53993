#pragma once
// The hung-task detector: a kernel thread wakes once a period and reports tasks that slept
// uninterruptibly for a whole period without being switched in once.
#include "base/types.h"

namespace kern {

struct notify_block;
struct task_record;
struct tunable_entry;

// Settings (kernel/hung_task_*). A time-out of 0 switches the checks off; its limit keeps the
// period's ticks (seconds x 100) within a sleep's range.
extern u32 hung_task_timeout_secs;
constexpr u32 hung_task_timeout_most = 0x7fffffff / 100;
extern u32 hung_task_check_count;   // most tasks examined per scan
extern s32 hung_task_warnings;      // reports left
extern s32 hung_task_panic;
// Set once the system panicked: no more checks.
extern u8 hung_task_stopped;
extern task_record* hung_task_task;
// The detector's sleep in ticks: what is left when woken early (tests put in their own).
extern long (*hung_task_sleep)(long ticks);

int hung_task_thread(void* data);
// Sleeps a whole period, starting over with the time-out read again whenever a write of it
// wakes the thread early; the time-out that elapsed.
u32 hung_task_period_wait();
// One scan over every thread for a period of `timeout` seconds (skipped after a fatal error
// or a panic).
void hung_task_scan(u32 timeout);
extern tunable_entry hung_task_table[];
int hung_task_timeout_write(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int hung_task_panic_notify(notify_block* block, unsigned long event, void* data);

}  // namespace kern
