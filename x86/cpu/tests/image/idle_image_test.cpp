// Idle CPUs on the real machine: each other CPU sits in its idle routine (halted, with the
// polling bit clear, when the routine is the halt), runs nothing while no one asks, and wakes
// into its scheduler on a reschedule request.
#include "base/delay.h"
#include "base/image_test.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "x86/cpu/idle.h"
#include "x86/cpu/idle_loop.h"
#include "x86/entry/irq_stat.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Until CPU cpu is idle in its routine, at most about a second.
bool wait_idle(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    for (int i = 0; i < 1000; i++) {
        bool idle = __atomic_load_n(&per_cpu(cpu_idle_flag, cpu), __ATOMIC_ACQUIRE) &&
                    __atomic_load_n(&rq->active_task, __ATOMIC_ACQUIRE) == rq->idle_thread;
        bool halted = idle_routine_ptr != idle_by_halt ||
                      !(__atomic_load_n(&rq->idle_thread->stack->status_word, __ATOMIC_ACQUIRE) & ts_polling);
        if (idle && halted) return true;
        delay_us(1000);
    }
    return false;
}

}  // namespace

KERN_IMAGE_TEST(idle_cpus_sleep_and_wake_on_reschedule_request) {
    image_expect(idle_routine_ptr != nullptr);
    int self = this_cpu_id();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (cpu == self || !cpu_is_online(cpu)) continue;
        run_queue* rq = cpu_run_queue(cpu);
        // A halted CPU needs the interrupt; one that watches its flag word does not. A periodic
        // tick may have it awake and polling just as the kick lands (rightly no interrupt
        // then): a few kicks, each taking at most one, and one of them taking it.
        bool halt = idle_routine_ptr == idle_by_halt, interrupted = false;
        for (int attempt = 0; attempt < 5 && !interrupted; attempt++) {
            // Nothing runs there while no one asks. Someone may rightly ask meanwhile (a busy
            // CPU's tick asking it to balance, a wake of a task that balancing placed there):
            // such a window is watched again, and one of them must stay quiet.
            u32 runs = 0, ipis = 0, kicks = 0;
            bool quiet = false;
            for (int window = 0; window < 20 && !quiet; window++) {
                image_expect(wait_idle(cpu));
                runs = __atomic_load_n(&rq->schedule_count, __ATOMIC_ACQUIRE);
                ipis = __atomic_load_n(&per_cpu(irq_stat, cpu).resched_ipis, __ATOMIC_ACQUIRE);
                kicks = __atomic_load_n(&tickless_kicks_sent[cpu], __ATOMIC_ACQUIRE);
                delay_us(20000);
                quiet = __atomic_load_n(&rq->schedule_count, __ATOMIC_ACQUIRE) == runs;
            }
            image_expect(quiet);
            idle_cpu_kick(cpu);
            bool woke = false;
            for (int i = 0; i < 1000 && !woke; i++) {
                woke = __atomic_load_n(&rq->schedule_count, __ATOMIC_ACQUIRE) != runs;
                if (!woke) delay_us(1000);
            }
            image_expect(woke);
            // A busy CPU's tick may also ask this idle one to balance: not the kick's interrupt.
            // A wake of another task there meanwhile sends one of its own: that attempt is
            // tried again, and a kick that always took two interrupts never passes.
            u32 taken = per_cpu(irq_stat, cpu).resched_ipis - ipis -
                        (__atomic_load_n(&tickless_kicks_sent[cpu], __ATOMIC_ACQUIRE) - kicks);
            interrupted = !halt || taken == 1;
        }
        image_expect(interrupted);
        // Back to sleep afterwards.
        image_expect(wait_idle(cpu));
    }
}

}  // namespace kern

namespace kern {

// A new routine takes effect everywhere: every other CPU leaves its sleep once and comes back
// into the loop (the call waits for all of them).
KERN_IMAGE_TEST(idle_routine_change_reaches_every_cpu) {
    idle_routine before = idle_routine_ptr;
    u32 calls[max_cpus];
    for (int c = 0; c < max_cpus; c++) calls[c] = per_cpu(irq_stat, c).call_function_ipis;
    image_expect(idle_routine_force_hlt());
    idle_routine_sync_all();
    // Every CPU but the caller's took the call; the caller may have been preempted and moved
    // meanwhile, so count them rather than naming the one left out. A CPU counts the interrupt
    // after running its queue, which ends the caller's wait first: a count may lag a moment.
    int online = 0, reached = 0;
    for (int tries = 0; tries < 1000; tries++) {
        online = reached = 0;
        for (int c = 0; c < max_cpus; c++) {
            if (!cpu_is_online(c)) continue;
            online++;
            reached += __atomic_load_n(&per_cpu(irq_stat, c).call_function_ipis, __ATOMIC_RELAXED) != calls[c];
        }
        if (reached >= online - 1) break;
        delay_us(1000);
    }
    image_expect(reached >= online - 1);
    idle_routine_ptr = before;
    idle_routine_sync_all();
}

}  // namespace kern
