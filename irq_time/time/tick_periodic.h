#pragma once
// The tick layer: each CPU's tick device, the tick owner that advances time, periodic service
// and the broadcast device that ticks CPUs whose own device stops in deep idle.
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct clock_event_unit;
struct notify_block;

struct tick_device_slot {
    clock_event_unit* device;
    u32 mode;   // 0 periodic, 1 one-shot
};
constexpr u32 tick_mode_periodic = 0;
constexpr u32 tick_mode_oneshot = 1;

extern KERN_PERCPU(tick_device_slot, tick_device_slots);
extern int tick_owner_cpu;        // -2 before the first device, -1 when nobody owns it
extern s64 tick_period;
extern s64 tick_next_period;
extern u32 broadcast_forced;

constexpr int notify_handled_stop = 0x8001;

int tick_notify(notify_block* block, unsigned long code, void* arg);
void tick_periodic_handler(clock_event_unit* dev);
void tick_periodic_run(int cpu);
void tick_setup_periodic(clock_event_unit* dev, int broadcast);
tick_device_slot* tick_device_of(int cpu);
int tick_oneshot_available();
// 1 when the broadcast device can wake CPUs in one-shot mode.
int broadcast_oneshot_available();
void tick_oneshot_setup(clock_event_unit* dev, void (*handler)(clock_event_unit*), s64 next_event);

bool tick_is_broadcast_device(const clock_event_unit* dev);
int broadcast_oneshot_active();
tick_device_slot* broadcast_device_slot();
u32 broadcast_mask_get();
u32 broadcast_oneshot_mask_get();
void broadcast_periodic_handler(clock_event_unit* dev);
void broadcast_on_off(unsigned long code, int* cpu);
void broadcast_oneshot_handler(clock_event_unit* dev);
// The first CPU switching to one-shot mode takes the broadcast device along.
void broadcast_switch_to_oneshot();
// An interrupt woke a CPU that waits for a broadcast wake-up: its own device goes back to one-shot.
void broadcast_oneshot_check(int cpu);

// The tick layer's own state back to boot defaults (tests).
void tick_layer_reset();

}  // namespace kern
