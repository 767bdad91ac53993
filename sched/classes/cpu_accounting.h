#pragma once
// The CPU-accounting subsystem of the control groups: each group counts, per CPU, the run
// time (ns) its tasks and its descendants' tasks were charged, and keeps its own copy of the
// ten tick counters. Its files show the run time (whole and per CPU) and the user and system
// ticks.
#include "base/types.h"
#include "sched/core/cpu_time.h"
#include "services/control_group.h"

namespace kern {

struct task_record;

constexpr int cpu_accounting_subsystem_id = 2;

struct cpu_accounting_group {
    group_subsystem_state state;
    u64* run_ns;                 // per-CPU area
    cpu_time_counters* times;    // per-CPU area
};

// The top group's: its run time is kept here, its ticks are the CPUs' own counters.
extern cpu_accounting_group root_cpu_accounting_group;
// Non-zero while the subsystem is bound to a mounted hierarchy.
extern u32 cpu_accounting_active;
extern group_subsystem_ops cpu_accounting_subsystem;

cpu_accounting_group* cpu_accounting_of_group(control_group* g);
// Adds ns to the task's CPU's run time in the task's group and every group above it; the
// caller holds that CPU's run-queue lock.
void cpu_accounting_charge(task_record* t, u64 ns);
// Adds ticks to bucket b of this CPU in the task's group and every group above it but the top
// (whose counters are the CPU's own, already charged).
void cpu_accounting_ticks_add(task_record* t, int b, u32 ticks);
// The files' values (the host tests read them directly too).
u64 cpu_accounting_usage(cpu_accounting_group* a);
void cpu_accounting_user_system(cpu_accounting_group* a, u64* user, u64* system);

}  // namespace kern
