// Device power phases and core devices around system sleep.
//
//   registration order:      A      B      C
//   suspend phases:          A  ->  B  ->  C      (C fails: B, A resumed)
//   resume phases:           A  <-  B  <-  C
//
// Each device's stage says how far it went, so every resume phase (whether after a sleep or
// after a failure) undoes exactly the phases that device passed.
#include "base/device_power.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "irq_time/irq/irq_suspend.h"
#include "sched/waits/mutex.h"
#include "services/sleep_statistics.h"

namespace kern {

namespace {

list_node devices = KERN_LIST_HEAD_INIT(devices);
list_node core_devices = KERN_LIST_HEAD_INIT(core_devices);
sleeping_mutex devices_mutex = SLEEPING_MUTEX_INIT(devices_mutex);

struct devices_guard {
    devices_guard() { mutex_acquire(&devices_mutex); }
    ~devices_guard() { mutex_release(&devices_mutex); }
};

device_power_record* entry(list_node* n) { return list_entry(n, device_power_record, link); }

void failed(device_power_record* dev, s32* counter, s32 step, int err, const char* phase) {
    log_printf(KERN_ERR "device %s: %s failed: %d\n", dev->name, phase, err);
    (*counter)++;
    sleep_statistics_failed_device(dev->name);
    sleep_statistics_failed_step(step);
}

using suspend_fn = int (*)(device_power_record*);

// One suspend phase over the devices at stage `from`, in order; they move to `to`. The first
// failure stops it: 0 or that error.
int suspend_phase(u8 from, u8 to, suspend_fn device_power_ops::*fn, s32* counter, s32 step, const char* phase) {
    list_for_each(n, &devices) {
        device_power_record* dev = entry(n);
        if (dev->stage != from) continue;
        suspend_fn f = dev->ops ? dev->ops->*fn : nullptr;
        if (int err = f ? f(dev) : 0) {
            failed(dev, counter, step, err, phase);
            return err;
        }
        dev->stage = to;
    }
    return 0;
}

// One resume phase over the devices at stage `from`, newest first; they move to `to`. A
// failing device is recorded and the phase goes on.
void resume_phase(u8 from, u8 to, suspend_fn device_power_ops::*fn, s32* counter, s32 step, const char* phase) {
    for (list_node* n = devices.prev; n != &devices; n = n->prev) {
        device_power_record* dev = entry(n);
        if (dev->stage != from) continue;
        suspend_fn f = dev->ops ? dev->ops->*fn : nullptr;
        if (int err = f ? f(dev) : 0) failed(dev, counter, step, err, phase);
        dev->stage = to;
    }
}

void resume_noirq_phase() {
    resume_phase(device_power_noirq, device_power_late, &device_power_ops::resume_noirq,
                 &sleep_statistics.noirq_resume_failures, sleep_step_resume_noirq, "resume without interrupts");
}

void resume_early_phase() {
    resume_phase(device_power_late, device_power_suspended, &device_power_ops::resume_early,
                 &sleep_statistics.early_resume_failures, sleep_step_resume_early, "early resume");
}

}  // namespace

void device_power_register(device_power_record* dev) {
    devices_guard g;
    dev->stage = device_power_on;
    list_add_tail(&dev->link, &devices);
}

void device_power_unregister(device_power_record* dev) {
    devices_guard g;
    list_del(&dev->link);
}

int devices_suspend_start() {
    devices_guard g;
    if (int err = suspend_phase(device_power_on, device_power_prepared, &device_power_ops::prepare,
                                &sleep_statistics.prepare_failures, sleep_step_prepare, "prepare"))
        return err;
    return suspend_phase(device_power_prepared, device_power_suspended, &device_power_ops::suspend,
                         &sleep_statistics.suspend_failures, sleep_step_suspend, "suspend");
}

int devices_suspend_end() {
    devices_guard g;
    if (int err = suspend_phase(device_power_suspended, device_power_late, &device_power_ops::suspend_late,
                                &sleep_statistics.late_failures, sleep_step_suspend_late, "late suspend")) {
        resume_early_phase();
        return err;
    }
    irq_lines_suspend();
    int err = suspend_phase(device_power_late, device_power_noirq, &device_power_ops::suspend_noirq,
                            &sleep_statistics.noirq_failures, sleep_step_suspend_noirq,
                            "suspend without interrupts");
    if (!err && (err = irq_wakeup_pending_check()) != 0) {
        sleep_statistics.noirq_failures++;
        sleep_statistics_failed_step(sleep_step_suspend_noirq);
    }
    if (err) {
        resume_noirq_phase();
        irq_lines_resume();
        resume_early_phase();
    }
    return err;
}

void devices_resume_start() {
    devices_guard g;
    resume_noirq_phase();
    irq_lines_resume();
    resume_early_phase();
}

void devices_resume_end() {
    devices_guard g;
    resume_phase(device_power_suspended, device_power_prepared, &device_power_ops::resume,
                 &sleep_statistics.resume_failures, sleep_step_resume, "resume");
    for (list_node* n = devices.prev; n != &devices; n = n->prev) {
        device_power_record* dev = entry(n);
        if (dev->stage != device_power_prepared) continue;
        if (dev->ops && dev->ops->complete) dev->ops->complete(dev);
        dev->stage = device_power_on;
    }
}

// ---- core devices: no locks, one CPU, interrupts off (registration happens at start-up)

void core_device_register(core_device_ops* ops) { list_add_tail(&ops->link, &core_devices); }

int core_devices_suspend() {
    list_for_each(n, &core_devices) {
        core_device_ops* ops = list_entry(n, core_device_ops, link);
        int err = ops->suspend ? ops->suspend() : 0;
        if (!err) continue;
        log_printf(KERN_ERR "core device %s: suspend failed: %d\n", ops->name, err);
        for (list_node* m = n->prev; m != &core_devices; m = m->prev) {
            core_device_ops* back = list_entry(m, core_device_ops, link);
            if (back->resume) back->resume();
        }
        return err;
    }
    return 0;
}

void core_devices_resume() {
    for (list_node* n = core_devices.prev; n != &core_devices; n = n->prev) {
        core_device_ops* ops = list_entry(n, core_device_ops, link);
        if (ops->resume) ops->resume();
    }
    // Lines whose handlers must run before devices resume.
    irq_lines_resume_early();
}

}  // namespace kern
