#pragma once
// Device power phases around system sleep. Devices suspend in four phases (prepare, suspend,
// late, without interrupts) in registration order and resume in the opposite order; a phase
// that fails part-way resumes the devices it already took down and reports the error. Each
// device remembers how far it went, so the resume phases touch only what was suspended.
// Failures are counted in the sleep statistics. Core devices (interrupt controllers, timers,
// time keeping) suspend last, on one CPU with interrupts off.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct device_power_record;

// Any member may be null (the step then succeeds).
struct device_power_ops {
    int (*prepare)(device_power_record* dev);
    int (*suspend)(device_power_record* dev);
    int (*suspend_late)(device_power_record* dev);
    int (*suspend_noirq)(device_power_record* dev);
    int (*resume_noirq)(device_power_record* dev);
    int (*resume_early)(device_power_record* dev);
    int (*resume)(device_power_record* dev);
    void (*complete)(device_power_record* dev);
};

// How far a device went down.
constexpr u8 device_power_on = 0, device_power_prepared = 1, device_power_suspended = 2,
             device_power_late = 3, device_power_noirq = 4;

struct device_power_record {
    const char* name;
    const device_power_ops* ops;
    list_node link;
    u8 stage;
};

void device_power_register(device_power_record* dev);
void device_power_unregister(device_power_record* dev);

// Prepare, then suspend: 0 or the first error (those that went down stay down for the
// resume phases to bring back).
int devices_suspend_start();
// Late and without-interrupts phases (device interrupt lines suspended in between, a wake-up
// line with a pending interrupt refusing with -16): 0, or the error after both phases were
// undone.
int devices_suspend_end();
// Without-interrupts and early resume, then the interrupt lines again.
void devices_resume_start();
// Resume and complete.
void devices_resume_end();

struct core_device_ops {
    const char* name;
    int (*suspend)();    // null: nothing to do
    void (*resume)();
    list_node link;
};
void core_device_register(core_device_ops* ops);
// Interrupts off, one CPU: 0, or the first refusal after resuming those already suspended.
int core_devices_suspend();
void core_devices_resume();

}  // namespace kern
