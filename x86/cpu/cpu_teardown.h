#pragma once
// Taking a processor offline: the step the dying CPU runs on itself, the wait of the CPU
// driving the operation for its death, and the loop a dead CPU parks in until a start-up
// signal brings it back.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct cpu_descriptor;

constexpr u32 cpu_state_dead = 7;
extern u32 cpu_hotplug_state[max_cpus];

// Serialises the online and offline requests of user space (may sleep).
void cpu_probe_lock_take();
void cpu_probe_lock_give();

// While CPUs go down as a batch the kernel text keeps its multi-processor form.
extern u8 up_patching_blocked;
void nonboot_cpu_offline_batch_begin();
void nonboot_cpu_offline_batch_end();
// While CPUs come up as a batch they defer their range registers to one rendezvous at the end.
void nonboot_cpu_online_batch_begin();
void nonboot_cpu_online_batch_end();

// The online CPUs sharing this CPU's last-level cache, and the CPU itself.
u32 cpu_cache_siblings_mask(int cpu);
// The CPUs the scheduler groups with this one: the package when a power-saving level asks
// for it and the CPU's power state does not ride with its package, else the cache sharers.
u32 cpu_sibling_mask_of(int cpu);

// Before a take-down: the CPU's own record of its death starts anew.
void cpu_death_prepare(int cpu);
// On the dying CPU, with interrupts off: 0, or -16 for the boot CPU.
int cpu_offline_step();
// Its part after the local APIC is quiet: the CPU leaves the topology masks and the online
// mask, and its interrupts move to the CPUs that stay.
void cpu_offline_prepare();
// On the driving CPU: waits up to cpu_death_wait_ticks (1 s) for the CPU to report itself
// dead. 0 once it has; -110 when it has not, and then nothing of the CPU may be taken over yet.
extern u32 cpu_death_wait_ticks;
int cpu_wait_for_death(int cpu);
// Whether the CPU has reported the death of its latest take-down (never waits).
bool cpu_death_reported(int cpu);
// The dead CPU's report of this take-down: its state, then the signal the wait takes.
void cpu_death_report(int cpu);
// On the dead CPU, from its idle loop: reports the death and parks; never returns unless the
// idle driver took the CPU.
void cpu_offline_common();
void cpu_dead_loop();

// The monitor/wait hint of the deepest state leaf 5 lists (its ECX and EDX); 0 when it lists
// none.
u32 cpu_dead_mwait_hint(u32 leaf5_ecx, u32 leaf5_edx);
// Whether the dead loop may use monitor/wait on this CPU.
bool cpu_dead_mwait_usable(const cpu_descriptor* c);

}  // namespace kern
