#pragma once
// The SoC's platform timers: each secondary CPU's clock-event device, and the reference the
// boot CPU's time-stamp counter is calibrated against. The timers themselves are driven by the
// SoC timer routines behind soc_timer_ops (a PC has none: the table answers null); here stand
// the per-CPU set-up, the hotplug reaction and the calibration.
#include "base/types.h"

namespace kern {

struct notify_block;
struct soc_timer;  // the timer routines' record

struct soc_timer_ops {
    soc_timer* (*percpu_create)(int cpu, const char* name, int rating, uptr registers, u32 irq, u32 frequency);
    void (*percpu_setup)(soc_timer* t);
    void (*percpu_enable)(soc_timer* t);  // makes it the CPU's clock-event device
    void (*percpu_disable)(soc_timer* t);
    void (*percpu_free)(soc_timer* t);
    // The field set-up clears in a new per-CPU timer (its meaning is the routines').
    u32* (*percpu_field)(soc_timer* t);
    soc_timer* (*create)(int rating, const char* name, uptr registers, u32 frequency);
    void (*start)(soc_timer* t);
    u64 (*read)(soc_timer* t);  // an increasing count
    // A readable view of the timer block (1024 bytes, uncached), or 0.
    uptr (*block_map)(u64 address, u32 size);
};
void soc_timer_ops_install(const soc_timer_ops* ops);  // null: none

struct soc_timer_percpu {
    soc_timer* timer;  // null until created
    u32 index;         // in the timer block
    int cpu;
    u32 irq;           // 0: none
    char name[16];
};
extern soc_timer_percpu soc_timers_percpu[4];
constexpr u32 soc_timer_register_size = 20;
constexpr u64 soc_timer_block_default = 0xff11b800;

void soc_timer_cpu_setup();
int soc_timer_cpu_notify(notify_block* block, unsigned long action, void* cpu);
// Gives CPUs 1-3 a timer each of the table's free entries (start-up, after the calibration).
void soc_timers_assign();
// The TSC's frequency in kHz, 0 on failure.
u32 soc_tsc_calibrate();
// Test support: forgets the block and the calibration clock.
void soc_timers_reset();

}  // namespace kern
