// Start-up: the boot CPU's capability says how many banks there are; each CPU then sets up
// its banks and its poll timer, and the exception handler takes over vector 18. CPUs that
// start later (at boot or back from a take-down) set up their own as they start.
#include "base/init_calls.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/waits/notifier.h"
#include "sched/work/cross_call.h"
#include "x86/mce/mce.h"

namespace kern {

namespace {

void cpu_setup(void*) { mce_cpu_start(); }

int cpu_event(notify_block*, unsigned long event, void* data) {
    int cpu = int(reinterpret_cast<uptr>(data));
    if ((event & ~cpu_event_frozen) == cpu_event_dead) timer_cancel_sync(&per_cpu(mce_poll_timer, cpu));
    return 0;
}

notify_block mce_cpu_block = {cpu_event, nullptr, 0};

int machine_checks_at_start() {
    if (mce_start_up()) return 0;  // no banks: nothing to set up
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
    mce_poll_timer_start();
}

KERN_INIT_CALL(machine_checks_at_start);

}  // namespace kern
