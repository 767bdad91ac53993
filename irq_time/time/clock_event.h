#pragma once
// Clock event devices: programmable timers that interrupt a CPU periodically or once. Drivers
// register them here; the tick layer, on the notification chain, takes the best per CPU and a
// broadcast device, switches their modes and programs their next events.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct clock_event_unit;
struct notify_block;

// Modes (set_mode's first argument).
constexpr u32 clock_event_unused = 0;
constexpr u32 clock_event_shutdown = 1;
constexpr u32 clock_event_periodic = 2;
constexpr u32 clock_event_oneshot = 3;
constexpr u32 clock_event_resume = 4;

// Feature bits.
constexpr u32 clock_event_feat_periodic = 0x1;
constexpr u32 clock_event_feat_oneshot = 0x2;
constexpr u32 clock_event_feat_ktime = 0x4;     // programmed with absolute nanoseconds
constexpr u32 clock_event_feat_c3stop = 0x8;    // stops in deep idle states
constexpr u32 clock_event_feat_dummy = 0x10;    // placeholder without hardware

// Codes on the notification chain (argument: the device, or a pointer to a CPU number).
constexpr unsigned long clock_event_notice_add = 0;
constexpr unsigned long clock_event_notice_broadcast_on = 1;
constexpr unsigned long clock_event_notice_broadcast_off = 2;
constexpr unsigned long clock_event_notice_broadcast_force = 3;
constexpr unsigned long clock_event_notice_broadcast_enter = 4;
constexpr unsigned long clock_event_notice_broadcast_exit = 5;
constexpr unsigned long clock_event_notice_suspend = 6;
constexpr unsigned long clock_event_notice_resume = 7;
constexpr unsigned long clock_event_notice_cpu_dying = 8;
constexpr unsigned long clock_event_notice_cpu_dead = 9;

constexpr s64 clock_event_never = 0x7fffffffffffffffll;

struct clock_event_unit {
    void (*event_handler)(clock_event_unit* unit);
    int (*set_next_event)(u32 delta, clock_event_unit* unit);
    int (*set_next_time)(s64 expiry_ns, clock_event_unit* unit);
    s64 next_event;
    s64 max_delta_ns;
    s64 min_delta_ns;
    u32 multiplier;
    u32 shift;
    u32 mode;
    u32 features;
    u32 retries;
    void (*broadcast)(u32 cpu_mask);
    void (*set_mode)(u32 mode, clock_event_unit* unit);
    u32 min_delta_ticks;
    u32 max_delta_ticks;
    const char* name;
    s32 rating;
    s32 irq;
    u32 cpu_mask;     // one bit per CPU (four CPUs)
    list_node link;
    u64 events;       // interrupts taken
};

s64 clock_event_delta_to_ns(u32 ticks, clock_event_unit* dev);
void clock_event_configure(clock_event_unit* dev, u32 frequency);
void clock_event_device_register(clock_event_unit* dev, u32 frequency, u32 min_delta_ticks, u32 max_delta_ticks);
void clock_event_device_add(clock_event_unit* dev);
int clock_event_frequency_update(clock_event_unit* dev, u32 frequency);
void clock_event_mode_set(clock_event_unit* dev, u32 mode);
void clock_event_shutdown_device(clock_event_unit* dev);
int clock_event_program(clock_event_unit* dev, s64 expiry_ns, bool force);
int clock_event_program_min(clock_event_unit* dev);
void clock_event_state_notice(unsigned long code, void* arg);
// Adds a listener to the device chain (higher priorities first); the verdict of the add.
int clock_event_notifier_add(notify_block* block);
void clock_event_device_exchange(clock_event_unit* old_dev, clock_event_unit* new_dev);
void clock_event_noop_handler(clock_event_unit* dev);

// The two lists (for the timer listing and tests).
extern list_node clock_event_devices;
extern list_node clock_event_released;

}  // namespace kern
