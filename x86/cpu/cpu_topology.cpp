// CPU topology from the APIC id. The id splits into fields from the low end: the thread within
// its core, the core within its package, then the package. Leaf 1 tells how many logical CPUs a
// package holds (when the multi-thread bit is set), leaf 4 how many cores; the thread field
// is wide enough for logical CPUs per core.
#include "x86/cpu/cpu_topology.h"

#include "base/hw.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

cpu_topology_record cpu_topology[max_cpus];
KERN_PERCPU(u32, cpu_core_siblings_mask);

namespace {

constexpr u32 feature_edx_multi_thread = 1u << 28;

// Bits needed to number n things (0 for n <= 1).
u32 field_width(u32 n) { return n > 1 ? u32(32 - __builtin_clz(n - 1)) : 0; }

// Each known CPU's descriptor counts the cores of its package that are up.
void descriptors_refresh() {
    for (int c = 0; c < max_cpus; ++c) {
        if (!cpu_topology[c].known) continue;
        u32 cores = 0;
        u32 pkg = per_cpu(cpu_core_siblings_mask, c);
        for (int o = 0; o < max_cpus; ++o)
            if ((pkg & (1u << o)) && __builtin_ctz(per_cpu(cpu_thread_siblings_mask, o)) == o) cores++;
        cpu_descriptor* d = per_cpu_ptr(&percpu_cpu_info, c);
        d->package_id = u16(cpu_topology[c].package_id);
        d->core_id = u16(cpu_topology[c].core_id);
        d->booted_cores = u16(cores ? cores : 1);
    }
}

}  // namespace

cpu_topology_ids cpu_topology_decode(u32 apic_id, u32 leaf1_ebx, u32 leaf1_edx, u32 max_leaf, u32 leaf4_eax) {
    u32 logical = (leaf1_edx & feature_edx_multi_thread) ? (leaf1_ebx >> 16) & 0xff : 1;
    if (logical == 0) logical = 1;
    u32 cores = max_leaf >= 4 ? ((leaf4_eax >> 26) & 0x3f) + 1 : 1;
    // A firmware that claims more cores than logical CPUs gets one thread per core.
    if (cores > logical) logical = cores;
    u32 threads = logical / cores;
    u32 thread_bits = field_width(threads);
    u32 core_bits = field_width(cores);
    cpu_topology_ids ids;
    ids.thread_id = apic_id & ((1u << thread_bits) - 1);
    ids.core_id = (apic_id >> thread_bits) & ((1u << core_bits) - 1);
    u32 shift = thread_bits + core_bits;
    ids.package_id = shift >= 32 ? 0 : apic_id >> shift;
    return ids;
}

void cpu_topology_set(int cpu, cpu_topology_ids ids) {
    cpu_topology_forget(cpu);
    cpu_topology_record& me = cpu_topology[cpu];
    me.package_id = ids.package_id;
    me.core_id = ids.core_id;
    me.known = 1;
    u32 bit = 1u << cpu;
    u32 threads = bit, package = bit;
    for (int c = 0; c < max_cpus; ++c) {
        cpu_topology_record& other = cpu_topology[c];
        if (c == cpu || !other.known || other.package_id != me.package_id) continue;
        package |= 1u << c;
        per_cpu(cpu_core_siblings_mask, c) |= bit;
        if (other.core_id != me.core_id) continue;
        threads |= 1u << c;
        per_cpu(cpu_thread_siblings_mask, c) |= bit;
    }
    per_cpu(cpu_thread_siblings_mask, cpu) = threads;
    per_cpu(cpu_core_siblings_mask, cpu) = package;
    if (u32 n = u32(__builtin_popcount(threads)); n > threads_per_core) threads_per_core = n;
    descriptors_refresh();
}

void cpu_topology_probe(int cpu) {
    cpuid_result l0 = cpuid(0);
    cpuid_result l1 = cpuid(1);
    u32 leaf4 = l0.eax >= 4 ? cpuid(4, 0).eax : 0;
    cpu_topology_set(cpu, cpu_topology_decode(l1.ebx >> 24, l1.ebx, l1.edx, l0.eax, leaf4));
}

void cpu_topology_forget(int cpu) {
    u32 bit = 1u << cpu;
    for (int c = 0; c < max_cpus; ++c) {
        per_cpu(cpu_thread_siblings_mask, c) &= ~bit;
        per_cpu(cpu_core_siblings_mask, c) &= ~bit;
    }
    cpu_topology[cpu].known = 0;
    descriptors_refresh();
}

u32 cpu_thread_siblings_word(int cpu) { return per_cpu(cpu_thread_siblings_mask, cpu); }
u32 cpu_core_siblings_word(int cpu) { return per_cpu(cpu_core_siblings_mask, cpu); }

}  // namespace kern
