// The lock step of stop-the-machine on four host CPUs, driven directly: the function runs on
// the active CPUs only, in the run state with interrupts off, and no CPU leaves (turning its
// interrupts back on) before every active CPU has finished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/hw.h"
#include "base/percpu.h"
#include "sched/work/cpu_stop.h"
#include "sched/tests/cpu_machine.h"

namespace kern {
namespace {

using stop_machine = cpu_machine;

stop_machine_control* control;
std::atomic<int> runs_on[max_cpus];
std::atomic<int> finished_runs, bad_context, early_leaves;

int checked_fn(void* result) {
    if (irqs_enabled() || __atomic_load_n(&control->state, __ATOMIC_ACQUIRE) != stop_state_run) bad_context++;
    runs_on[this_cpu_id()]++;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished_runs++;
    return int(reinterpret_cast<uptr>(result));
}

TEST_F(stop_machine, lock_step_runs_the_function_on_the_active_cpus_only) {
    struct config {
        const call_cpu_mask* mask;
        int expected_runs[max_cpus];
        uptr result;
    };
    static const call_cpu_mask middle = 0x6;
    const config cases[] = {
        {nullptr, {1, 0, 0, 0}, 0},  // no mask: the lowest online CPU
        {&middle, {0, 1, 1, 0}, 5},
    };
    for (const config& cfg : cases) {
        finished_runs = bad_context = early_leaves = 0;
        for (auto& r : runs_on) r = 0;
        int expected = 0;
        for (int r : cfg.expected_runs) expected += r;
        stop_machine_control c = {checked_fn, reinterpret_cast<void*>(cfg.result), max_cpus, cfg.mask,
                                  stop_state_prepare, max_cpus};
        control = &c;
        int results[max_cpus] = {};
        bool irqs_back[max_cpus] = {};
        for (int cpu = 0; cpu < max_cpus; cpu++)
            start_on(cpu, [&, cpu] {
                results[cpu] = stop_machine_steps(&c);
                if (finished_runs.load() != expected) early_leaves++;
                irqs_back[cpu] = irqs_enabled();
            });
        for (int cpu = 0; cpu < max_cpus; cpu++) finish(cpu);
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            EXPECT_EQ(runs_on[cpu].load(), cfg.expected_runs[cpu]) << cpu;
            EXPECT_EQ(results[cpu], cfg.expected_runs[cpu] ? int(cfg.result) : 0) << cpu;
            EXPECT_TRUE(irqs_back[cpu]) << cpu;
        }
        EXPECT_EQ(bad_context.load(), 0);
        EXPECT_EQ(early_leaves.load(), 0);
    }
}

}  // namespace
}  // namespace kern
