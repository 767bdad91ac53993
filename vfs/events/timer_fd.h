#pragma once
// Timer descriptors: a precise timer whose expirations are read as a count; a real-time one
// armed absolute with cancel-on-set reports -125 once the clock is set.
#include "base/lib/list.h"
#include "base/types.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/wait.h"

namespace kern {

struct file_ops;

constexpr u32 timer_fd_absolute = 0x1;
constexpr u32 timer_fd_cancel_on_set = 0x2;
constexpr s64 timer_fd_cancelled = 0x7fffffffffffffffll;

struct timer_fd_context {
    precise_timer timer;
    s64 interval;
    s64 offset;          // monotonic offset at the last arming, or the cancelled marker
    wait_head_record queue;  // its lock guards the fields below
    u64 count;
    u32 expired;
    int clock_id;
    list_node cancel_link;
    u8 may_cancel;
    rcu_callback_head rcu;
};

// The user value: interval then value, each seconds and nanoseconds.
struct timer_fd_setting {
    s32 interval_seconds, interval_nanoseconds;
    s32 value_seconds, value_nanoseconds;
};
static_assert(sizeof(timer_fd_setting) == 16);

long timer_fd_create_call(int clock, u32 flags);
long timer_fd_settime_call(int fd, u32 flags, const timer_fd_setting* user_new, timer_fd_setting* user_old);
long timer_fd_gettime_call(int fd, timer_fd_setting* user_value);
// After the real-time clock was set: cancel-on-set descriptors learn of it.
void timer_fd_clock_set_notify();
int timer_fd_expired(precise_timer* timer);

// The clocks the descriptors read (a test drives its own).
extern s64 (*timer_fd_clock_now)(int clock_id);
extern s64 (*timer_fd_mono_offset)();

extern const file_ops timer_fd_file_ops;

}  // namespace kern
