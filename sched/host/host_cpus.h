#pragma once
// Host threads standing for CPUs 0..n-1 (host build only). Each runs one task, alone on its
// CPU's run queue beside an idle task of its own. A task that sleeps really switches to that
// idle task, through the scheduler's own stack swap; the idle loop parks the host thread until
// a reschedule interrupt, which a wake-up on another host thread sends, kicks it, and then runs
// the scheduler, which switches back to the woken task. Waits, wake-ups, completions and
// sleeping locks between host threads so behave as they do between CPUs.
#include <utility>

#include "base/types.h"

namespace kern {

struct task_record;

using host_cpu_body = void (*)(int cpu, void* arg);
using host_cpu_prepare = void (*)(task_record* t, int cpu, void* arg);

// Runs body(cpu, arg) as the task of each CPU 0..cpus-1, on a host thread each, and returns
// once every body has returned. `prepare`, when given, fills in each task before its thread
// starts (credentials, file-system context); tasks start with the caller's user-space limit.
// The caller's scheduler state of those CPUs is put back as it was.
void host_cpus_run(int cpus, host_cpu_body body, void* arg, host_cpu_prepare prepare = nullptr);

template <typename F>
void host_cpus_run_each(int cpus, F&& f) {
    host_cpus_run(cpus, [](int cpu, void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(cpu); },
                  const_cast<void*>(static_cast<const void*>(&f)));
}

// How often the CPU's host thread parked in its idle loop during the last run: a task there
// really slept.
u32 host_cpu_parks(int cpu);
// The same while the run goes on (the count so far of a CPU of the running set).
u32 host_cpu_parks_now(int cpu);

}  // namespace kern
