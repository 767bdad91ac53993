#pragma once
// The time-stamp counter: its rate measured against PIT channel 2 at boot, the scheduler clock
// built on it, and its clock source.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct clock_source_record;

extern u32 tsc_clock_khz;
extern u32 tsc_unusable;
extern u32 tsc_marked_unstable;
extern KERN_PERCPU(u32, tsc_ns_scale);
extern KERN_PERCPU(u64, tsc_ns_offset);
extern clock_source_record tsc_clock_source;

constexpr u32 pit_input_hz = 1193182;

u32 tsc_calibrate();
u32 tsc_calibrate_quick();
u32 tsc_calibrate_slow();
u64 tsc_sched_clock_ns();
// The counter as it stands: no scaling, no check for a disturbed read.
u64 tsc_read_raw();
// ns = offset + (cycles x scale) >> 10, split so the product cannot overflow.
inline u64 tsc_cycles_to_ns(u64 c, u32 scale, u64 offset) {
    return offset + (c >> 10) * scale + (((c & 0x3ff) * scale) >> 10);
}
void tsc_rescale_cpu(u32 khz, int cpu);
void tsc_mark_unstable(const char* reason);
u32 tsc_marked_unstable_get();
u64 tsc_clocksource_read(clock_source_record* cs);
void tsc_clocksource_resume(clock_source_record* cs);
// Start-up: calibrate, scale every CPU and hand the scheduler clock to the counter.
void tsc_boot_setup();
// End of start-up: the counter becomes a clock source, a second later, through tsc_refine_work.
struct work_item;
void tsc_clock_source_register();
void tsc_refine_work(work_item* w);
// Returns once the counter is registered (at once when it will not be).
void tsc_clock_source_wait();

// A CPU-frequency transition as the frequency layer announces it (events 0 before, 1 after
// the change, 8 on resume).
struct cpu_frequency_change {
    u32 cpu;
    u32 old_khz;
    u32 new_khz;
    u32 flags;   // bit 1: the delay loops keep their rate (follow the boot CPU's value)
};
constexpr unsigned long cpu_frequency_before = 0, cpu_frequency_after = 1, cpu_frequency_resume = 8;
constexpr u32 cpu_frequency_constant_loops = 0x2;
struct notify_block;
int tsc_frequency_apply(notify_block* block, unsigned long event, void* data);
// The scheduler clock across suspend: resume continues from the value saved at suspend.
extern u64 tsc_suspend_ns;
void tsc_sched_clock_save();
void tsc_sched_clock_restore();

}  // namespace kern
