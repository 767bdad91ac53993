#pragma once
// Per-CPU cache descriptions, filled from CPUID leaf 4 when a CPU is identified, and shown as
// one directory of attribute files per cache below the CPU's directory.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct kernel_object;
struct kofs_attribute;

constexpr int cache_leaves_max = 8;

struct cache_leaf_record {
    u32 ax;  // bits 0-4 type (1 data, 2 instruction, 3 unified), 5-7 level
    u32 bx;  // bits 0-11 line size - 1, 12-21 partitions - 1, 22-31 ways - 1
    u32 cx;  // sets - 1
    u32 size;
    void* northbridge;  // the node's amd_northbridge_record for an AMD L3, else null
    u32 shared_cpus;
};

extern cache_leaf_record cache_leaves[max_cpus][cache_leaves_max];
extern u32 cache_leaf_count[max_cpus];

// The leaves of the running CPU (its APIC id orders the sharing sets).
void cache_leaves_fill(int cpu, u32 apic_id);
// The attribute text of one leaf: bytes written, 0 for an attribute without show.
long cache_leaf_show(const cache_leaf_record* leaf, const char* attr, char* page);
// The same with the CPU's own files (the L3 slots and subcaches); and the writes they take:
// the count, a negative error, or 0 for a file that takes none.
long cache_leaf_show_cpu(const cache_leaf_record* leaf, const char* attr, char* page, int cpu);
long cache_leaf_store(const cache_leaf_record* leaf, const char* attr, const char* buf, size_t count, int cpu);
// Publishes cpuN/cache/indexK for every leaf of the CPU.
int cache_info_files_publish(int cpu, kernel_object* cpu_object);

}  // namespace kern
