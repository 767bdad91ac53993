// CPU stoppers and stop-the-machine on four real CPUs: work runs on the chosen CPU with
// preemption disabled, results combine, a disabled stopper refuses, and while a stopped machine
// runs its function every other CPU has interrupts off (a call queued to them meanwhile waits).
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "sched/work/cpu_stop.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

u32 ran_on[max_cpus];
u32 bad_context;
int note_and_return(void* result) {
    __atomic_fetch_add(&ran_on[this_cpu_id()], 1u, __ATOMIC_SEQ_CST);
    if (preempt_count() != preempt_unit || !irqs_enabled()) __atomic_fetch_add(&bad_context, 1u, __ATOMIC_SEQ_CST);
    return int(reinterpret_cast<uptr>(result));
}
void clear() {
    for (auto& r : ran_on) r = 0;
    bad_context = 0;
}

KERN_IMAGE_TEST(stopper_work_runs_on_its_cpu_and_results_combine) {
    irq_enable();
    image_expect(stopper_threads_ready);
    clear();
    for (int c = 0; c < max_cpus; c++) image_expect_eq(stopper_run_on_cpu(c, note_and_return, reinterpret_cast<void*>(uptr(c))), c);
    for (int c = 0; c < max_cpus; c++) image_expect_eq(ran_on[c], 1u);
    image_expect_eq(bad_context, 0u);
    // Two CPUs, one failing: the failure; both fine: 0.
    static const auto fail_on_2 = [](void*) { return this_cpu_id() == 2 ? -5 : 0; };
    image_expect_eq(stop_cpus_and_wait(0x6, fail_on_2, nullptr), -5);
    image_expect_eq(stop_cpus_and_wait(0x6, note_and_return, nullptr), 0);
    image_expect_eq(ran_on[1] + ran_on[2], 4u);
    // A disabled stopper never runs the work.
    stopper_enable(3, false);
    image_expect_eq(stopper_run_on_cpu(3, note_and_return, nullptr), -2);
    image_expect_eq(stop_cpus_and_wait(0x8, note_and_return, nullptr), -2);
    stopper_enable(3, true);
    image_expect_eq(ran_on[3], 1u);
    // While a multi-CPU run holds the batch lock, a try gives -11 at once.
    static int inner;
    static const auto try_inside = [](void*) {
        inner = stop_cpus_try(0x4, note_and_return, nullptr);
        return 0;
    };
    image_expect_eq(stop_cpus_locked(0x2, try_inside, nullptr), 0);
    image_expect_eq(inner, -11);
}

KERN_IMAGE_TEST(cross_call_all_from_every_cpu_through_its_stopper) {
    irq_enable();
    static u32 calls[max_cpus];
    for (auto& c : calls) c = 0;
    static const auto count = [](void*) { __atomic_fetch_add(&calls[this_cpu_id()], 1u, __ATOMIC_SEQ_CST); };
    static const auto call_all = [](void*) { return cross_call_all(count, nullptr, true); };
    for (int c = 0; c < max_cpus; c++) image_expect_eq(stopper_run_on_cpu(c, call_all, nullptr), 0);
    for (int c = 0; c < max_cpus; c++) image_expect_eq(calls[c], u32(max_cpus));
}

struct machine_probe {
    cross_call_record probes[max_cpus];
    u32 probes_run;
    u32 ran_early;
    u32 runs;
    u32 irqs_on;
};
machine_probe probe;
void probe_arrived(void*) { __atomic_fetch_add(&probe.probes_run, 1u, __ATOMIC_SEQ_CST); }

// Queues a call to every other CPU and checks that none runs while the machine is stopped.
int stopped_machine_fn(void* fail_cpu) {
    int self = this_cpu_id();
    __atomic_fetch_add(&probe.runs, 1u, __ATOMIC_SEQ_CST);
    if (irqs_enabled()) probe.irqs_on++;
    if (int(reinterpret_cast<uptr>(fail_cpu)) == self) return -5;
    if (__atomic_fetch_add(&probe.probes_run, 0u, __ATOMIC_SEQ_CST) != 0) return 0;
    for (int c = 0; c < max_cpus; c++) {
        if (c == self) continue;
        probe.probes[c].func = probe_arrived;
        probe.probes[c].data = nullptr;
        cross_call_record_async(c, &probe.probes[c], false);
    }
    delay_us(20000);
    probe.ran_early = __atomic_load_n(&probe.probes_run, __ATOMIC_SEQ_CST);
    return 0;
}

KERN_IMAGE_TEST(stop_machine_runs_with_every_cpu_interrupts_off) {
    irq_enable();
    probe = {};
    image_expect_eq(halt_all_cpus_and_run(stopped_machine_fn, reinterpret_cast<void*>(uptr(9)), nullptr), 0);
    image_expect_eq(probe.runs, 1u);   // the lowest online CPU only
    image_expect_eq(probe.irqs_on, 0u);
    image_expect_eq(probe.ran_early, 0u);
    for (int i = 0; i < 2000 && __atomic_load_n(&probe.probes_run, __ATOMIC_SEQ_CST) < 3; i++) delay_us(500);
    image_expect_eq(probe.probes_run, 3u);
    // Two active CPUs, one of them failing.
    probe = {};
    probe.probes_run = 1;  // no probes this time
    const call_cpu_mask active = 0x6;
    image_expect_eq(halt_all_cpus_and_run(stopped_machine_fn, reinterpret_cast<void*>(uptr(2)), &active), -5);
    image_expect_eq(probe.runs, 2u);
}

}  // namespace
}  // namespace kern
