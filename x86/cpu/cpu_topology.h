#pragma once
// Where each CPU sits: its package and core, and the CPUs it shares a core (hardware threads)
// or a package with. Decoded from the CPU's APIC id with the field widths CPUID leaves 1 and 4
// give; the sibling masks cover only CPUs that are up.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct cpu_topology_ids {
    u32 package_id;
    u32 core_id;
    u32 thread_id;
};

// Pure decoding, for any values a CPU may report: leaf 1's EBX and EDX, the highest standard
// leaf, and leaf 4 subleaf 0's EAX (ignored when the highest leaf is below 4).
cpu_topology_ids cpu_topology_decode(u32 apic_id, u32 leaf1_ebx, u32 leaf1_edx, u32 max_leaf, u32 leaf4_eax);

struct cpu_topology_record {
    u32 package_id;
    u32 core_id;
    u8 known;   // the CPU recorded its ids and is counted in the masks
};
extern cpu_topology_record cpu_topology[max_cpus];
// The CPUs sharing a package with each CPU (its threads' mask is cpu_thread_siblings_mask).
extern KERN_PERCPU(u32, cpu_core_siblings_mask);

// Records the CPU's ids and links it into the masks of the known CPUs sharing them.
void cpu_topology_set(int cpu, cpu_topology_ids ids);
// Reads the CPU's own CPUID (run on that CPU) and records it.
void cpu_topology_probe(int cpu);
// Takes a CPU out of every mask (it goes offline).
void cpu_topology_forget(int cpu);

// The masks as words, for the scheduler's levels.
u32 cpu_thread_siblings_word(int cpu);
u32 cpu_core_siblings_word(int cpu);

}  // namespace kern
