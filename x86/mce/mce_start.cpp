// Start-up: the boot CPU's capability says how many banks there are; each CPU then sets up
// its banks and its poll timer, and the exception handler takes over vector 18. CPUs that
// start later (at boot or back from a take-down) set up their own as they start. A CPU going
// down hands its corrected-error interrupts back; once it is dead the others claim them.
#include "base/init_calls.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/waits/notifier.h"
#include "sched/work/cross_call.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/interrupts/apic.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_corrected_irq.h"

namespace kern {

namespace {

void cpu_setup(void*) { mce_cpu_start(); }
void release_here(void*) { corrected_irq_release_banks(); }
void claim_here(void*) { corrected_irq_claim_again(); }

int cpu_event(notify_block*, unsigned long event, void* data) {
    int cpu = int(reinterpret_cast<uptr>(data));
    u32 banks;
    bool capable = corrected_irq_capable(&banks);
    switch (event & ~cpu_event_frozen) {
    case cpu_event_prepare_down:
        if (capable) cross_call_one_cpu(cpu, release_here, nullptr, true);
        break;
    case cpu_event_down_failed:
        if (capable) cross_call_one_cpu(cpu, claim_here, nullptr, true);
        break;
    case cpu_event_dead:
        timer_cancel_sync(&per_cpu(mce_poll_timer, cpu));
        corrected_irq_reclaim_after_death(cpu);
        break;
    }
    return 0;
}

notify_block mce_cpu_block = {cpu_event, nullptr, 0};

int machine_checks_at_start() {
    if (mce_start_up()) return 0;  // no banks: nothing to set up
    // What the firmware left in the thermal LVT, before any CPU's set-up changes it.
    if (apic_max_lvt() >= 5) thermal_lvt_at_boot = apic_read(apic_reg_lvt_thermal);
    // The CPUs already running; any that start from now on call mce_cpu_start themselves.
    cross_call_all(cpu_setup, nullptr, true);
    __atomic_store_n(&machine_check_vector, &mce_handle_exception, __ATOMIC_RELEASE);
    cpu_notifier_add(&mce_cpu_block);
    return 0;
}

}  // namespace

void mce_cpu_start() {
    if (!__atomic_load_n(&mce_available, __ATOMIC_ACQUIRE)) return;
    mce_cpu_init();
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
    if (c->vendor == cpu_vendor_intel) machine_check_intel_setup(c);
    mce_poll_timer_start();
}

KERN_INIT_CALL(machine_checks_at_start);

}  // namespace kern
