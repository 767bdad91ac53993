// The PC's core devices around system sleep, suspended in this order on the boot CPU with
// interrupts off and resumed in the opposite one: time keeping reads the persistent clock
// while the timers still run, machine checks stop reporting, the range registers are kept,
// then the interrupt controllers go quiet from the IO-APIC inwards.
#include "base/device_power.h"
#include "base/init_calls.h"
#include "irq_time/time/timekeeping.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/i8259.h"
#include "x86/interrupts/ioapic.h"
#include "x86/mce/mce.h"
#include "x86/paging/mtrr.h"

namespace kern {

namespace {

int ioapic_suspend() {
    int err = ioapic_save_all_entries();
    ioapic_mask_all_saved();
    return err;
}

int mtrr_suspend() {
    mtrr_save_all();
    return 0;
}

core_device_ops core_devices[] = {
    {"time keeping", tk_suspend, tk_resume, {}},
    {"machine checks", mce_banks_quiesce_suspend, mce_cpu_reinit, {}},
    {"range registers", mtrr_suspend, mtrr_restore_all, {}},
    {"IO-APIC", ioapic_suspend, ioapic_resume_ids, {}},
    {"local APIC", apic_suspend_save, apic_resume_restore, {}},
    {"8259", pic_suspend_save_elcr, pic_resume, {}},
};

int sleep_core_devices_register() {
    for (core_device_ops& ops : core_devices) core_device_register(&ops);
    return 0;
}
KERN_INIT_CALL(sleep_core_devices_register);

}  // namespace

}  // namespace kern
