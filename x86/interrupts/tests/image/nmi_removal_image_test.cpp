// Removing an NMI handler waits for a walk of the handler list that is still running on another
// CPU: the handler's record outlives the dispatcher that may still call it.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick_periodic.h"
#include "sched/balance/affinity.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/tests/image/stay_on_this_cpu.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/nmi.h"

namespace kern {
namespace {

u32 armed, inside, release;
completion_record released;

int slow_handler(u32, register_frame*) {
    if (!__atomic_exchange_n(&armed, 0u, __ATOMIC_ACQ_REL)) return 0;
    // A CPU held here would stop the tick count if it owned it, and the releaser's sleep with
    // it: the next CPU whose timer fires takes the count over, as when an owner idles.
    int owner = this_cpu_id();
    __atomic_compare_exchange_n(&tick_owner_cpu, &owner, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    __atomic_store_n(&inside, 1u, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&release, __ATOMIC_ACQUIRE)) cpu_relax();
    return 1;
}

int releaser(void*) {
    sleep_timeout_uninterruptible(10);
    __atomic_store_n(&release, 1u, __ATOMIC_RELEASE);
    completion_signal(&released);
    return 0;
}

void removal_waits_for_a_running_walk(int me);

// The case stays on one CPU: moved by balancing onto the CPU it then catches in the handler,
// it would spin there in its own NMI, and the releaser it wakes only afterwards never runs.
KERN_IMAGE_TEST(nmi_handler_removal_waits_for_a_running_walk) {
    stay_on_this_cpu here;
    removal_waits_for_a_running_walk(this_cpu_id());
}

void removal_waits_for_a_running_walk(int me) {
    irq_enable();
    armed = inside = release = 0;
    completion_init(&released);
    int target = (me + 1) % max_cpus, other = (me + 2) % max_cpus;
    // The releaser exists before the target CPU is caught in its handler: that CPU looks idle
    // meanwhile, and the thread creator woken then might be placed on it.
    task_record* t = system_thread_spawn(releaser, nullptr, -1, "%s", "nmi releaser");
    image_expect(!is_err(t));
    if (is_err(t)) return;
    system_thread_pin_cpu(t, other);
    task_record_get(t);  // it ends on its own before the halt
    image_expect_eq(nmi_handler_register(nmi_type_local, slow_handler, 0, "slow walk"), 0);
    __atomic_store_n(&armed, 1u, __ATOMIC_RELEASE);
    apic_ops_ptr->ipi_to_mask(1u << target, nmi_vector);
    for (int i = 0; i < 100000 && !__atomic_load_n(&inside, __ATOMIC_ACQUIRE); i++) delay_us(10);
    image_expect(__atomic_load_n(&inside, __ATOMIC_ACQUIRE));
    if (!__atomic_load_n(&inside, __ATOMIC_ACQUIRE)) {
        nmi_handler_unregister(nmi_type_local, "slow walk");
        __atomic_store_n(&release, 1u, __ATOMIC_RELEASE);
        task_wake(t);
        completion_wait(&released);
        system_thread_halt(t);
        task_record_put(t);
        return;
    }
    task_wake(t);
    image_expect_eq(nmi_handler_unregister(nmi_type_local, "slow walk"), 0);
    image_expect_eq(__atomic_load_n(&release, __ATOMIC_ACQUIRE), 1u);  // not before the walk ended
    completion_wait(&released);
    system_thread_halt(t);
    task_record_put(t);
}

}  // namespace
}  // namespace kern
