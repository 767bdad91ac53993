// Short sleeps.
#include "irq_time/timers/short_sleep.h"

#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/process/time_convert.h"
#include "sched/core/run_queue.h"

namespace kern {

sleep_range_ns sleep_us_range_ns(u32 min_us, u32 max_us) {
    // In 64 bits: 32-bit products wrap from 4,294,968 us on; a range given backwards has no slack.
    return {u64(min_us) * 1000, max_us > min_us ? u64(max_us - min_us) * 1000 : 0};
}

void sleep_us_range(u32 min_us, u32 max_us) {
    sleep_range_ns r = sleep_us_range_ns(min_us, max_us);
    __atomic_exchange_n(&current_task()->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
    hires_sleep_range(&r.expiry, r.slack, hires_mode_relative);
}

void sleep_ms(u32 ms) {
    long left = long(ms_to_ticks(ms)) + 1;
    while (left) left = sleep_timeout_uninterruptible(left);
}

u32 sleep_ms_interruptible(u32 ms) {
    long left = long(ms_to_ticks(ms)) + 1;
    while (left && !thread_flag_test(current_task()->stack, tif_signal_pending)) left = sleep_timeout_interruptible(left);
    return ticks_to_ms(u32(left));
}

void timeout_wake_callback(u32 task) { task_wake(reinterpret_cast<task_record*>(uptr(task))); }

}  // namespace kern
