#pragma once
// The record of suspend attempts: successes, failures by step, and the last two failed
// devices, errors and steps. The suspend sequence records freezing; the device layer records
// its own phases.
#include "base/types.h"

namespace kern {

// Steps of a suspend, as recorded in the step ring.
constexpr s32 sleep_step_freeze = 1, sleep_step_prepare = 2, sleep_step_suspend = 3, sleep_step_suspend_late = 4,
              sleep_step_suspend_noirq = 5, sleep_step_resume_noirq = 6, sleep_step_resume_early = 7,
              sleep_step_resume = 8;

constexpr u32 sleep_failure_ring = 2;
constexpr u32 sleep_device_name_size = 40;

struct sleep_statistics_record {
    s32 successes;
    s32 failures;
    s32 freeze_failures;
    s32 prepare_failures;
    s32 suspend_failures;
    s32 late_failures;
    s32 noirq_failures;
    s32 resume_failures;
    s32 early_resume_failures;
    s32 noirq_resume_failures;
    s32 device_next;
    char devices[sleep_failure_ring][sleep_device_name_size];
    s32 error_next;
    s32 errors[sleep_failure_ring];
    s32 step_next;
    s32 steps[sleep_failure_ring];
};
static_assert(sizeof(sleep_statistics_record) == 44 + 80 + 4 + 8 + 4 + 8);

extern sleep_statistics_record sleep_statistics;

// Each writes its ring at the next index, which then moves on modulo 2.
void sleep_statistics_failed_device(const char* name);
void sleep_statistics_failed_errno(s32 err);
void sleep_statistics_failed_step(s32 step);
// The statistics text (one record): its length in the 4096-byte page.
long sleep_statistics_show(char* page);
// The debug file "sleep_statistics" with the same text, made at the debug file system's first
// mount.
void sleep_statistics_debug_publish();
#if !KERN_IMAGE
void sleep_statistics_debug_forget();
#endif

}  // namespace kern
