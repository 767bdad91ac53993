#pragma once
// The timers' trace points: each step of a wheel timer's, a precise timer's and an interval
// timer's life. Sites pass exactly these argument types.
#include "trace/tracepoint.h"

namespace kern {

struct wheel_timer;
struct precise_timer;

// (const wheel_timer*)
extern tracepoint_record tracepoint_wheel_timer_init, tracepoint_wheel_timer_expire_exit, tracepoint_wheel_timer_cancel;
// (const wheel_timer*, u32 expiry, u32 now)
extern tracepoint_record tracepoint_wheel_timer_start;
// (const wheel_timer*, u32 now)
extern tracepoint_record tracepoint_wheel_timer_expire_entry;
// (const precise_timer*)
extern tracepoint_record tracepoint_precise_timer_expire_exit, tracepoint_precise_timer_cancel;
// (const precise_timer*, s32 clock_id, u32 mode)
extern tracepoint_record tracepoint_precise_timer_init;
// (const precise_timer*)
extern tracepoint_record tracepoint_precise_timer_start;
// (const precise_timer*, s64 now)
extern tracepoint_record tracepoint_precise_timer_expire_entry;
// (s32 which, u32 expiry, s32 value_s, s32 value_us, s32 interval_s, s32 interval_us)
extern tracepoint_record tracepoint_interval_timer_state;
// (s32 which, s32 pid, u32 now)
extern tracepoint_record tracepoint_interval_timer_expire;

}  // namespace kern
