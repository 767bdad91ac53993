// The per-tick CPU-time timer check with nothing due, beside the floor of reading the three
// cached expiries and samples by hand in the same run: within 2x, and within 3x while the
// process totals run (one short lock for their copy).
#include <benchmark/benchmark.h>

#include "base/hw.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"
#include "irq_time/timers/cpu_timers.h"

namespace kern {
namespace {

struct fixture {
    task_record task{};
    thread_record thread{};
    process_signal_record sig{};
    fixture(bool running) {
        task.stack = &thread;
        task.signal_record = &sig;
        spinlock_init(&sig.cputime_lock, "bench.cputime");
        task.user_time = 100;
        task.system_time = 50;
        task.cpu_timer_expiry_prof = 1000;
        task.cpu_timer_expiry_virt = 1000;
        task.cpu_timer_expiry_sched = ~0ull;
        sig.cputime_running = running;
        sig.expiry_cache_prof = sig.expiry_cache_user = 1000;
        sig.cputime_user = 100;
    }
};

void tick_check(benchmark::State& state) {
    fixture f(state.range(0));
    irq_disable();
    for (auto _ : state) {
        cpu_timers_tick_check(&f.task);
        benchmark::ClobberMemory();
    }
    irq_enable();
}
BENCHMARK(tick_check)->Arg(0)->Arg(1);

// The floor: the three cache words against the three samples, read by hand.
void by_hand(benchmark::State& state) {
    fixture f(false);
    volatile task_record* t = &f.task;
    for (auto _ : state) {
        u32 user = t->user_time, prof = t->user_time + t->system_time;
        bool due = (t->cpu_timer_expiry_virt && user >= t->cpu_timer_expiry_virt) ||
                   (t->cpu_timer_expiry_prof && prof >= t->cpu_timer_expiry_prof) ||
                   (t->cpu_timer_expiry_sched && t->fair.run_total_ns >= t->cpu_timer_expiry_sched);
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(by_hand);

// The floor while the process totals run: the same by hand plus the copy of the totals under
// their lock, which the check must take.
void by_hand_locked(benchmark::State& state) {
    fixture f(true);
    volatile task_record* t = &f.task;
    process_signal_record* s = &f.sig;
    for (auto _ : state) {
        u32 user = t->user_time, prof = t->user_time + t->system_time;
        bool due = (t->cpu_timer_expiry_virt && user >= t->cpu_timer_expiry_virt) ||
                   (t->cpu_timer_expiry_prof && prof >= t->cpu_timer_expiry_prof) ||
                   (t->cpu_timer_expiry_sched && t->fair.run_total_ns >= t->cpu_timer_expiry_sched);
        spinlock_raw_acquire(&s->cputime_lock);
        u32 total_user = s->cputime_user, total_system = s->cputime_system;
        u64 total_run = s->cputime_run;
        spinlock_raw_release(&s->cputime_lock);
        due = due || (s->expiry_cache_user && total_user >= s->expiry_cache_user) ||
              (s->expiry_cache_prof && total_user + total_system >= s->expiry_cache_prof) ||
              (s->expiry_cache_run && total_run >= s->expiry_cache_run);
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(by_hand_locked);

}  // namespace
}  // namespace kern
