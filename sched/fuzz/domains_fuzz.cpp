// Fuzz target: each CPU of four reports random CPUID leaves 1 and 4 and an APIC id; the
// topology masks built from them feed a domain build over a random set of online CPUs. Every
// chain must pass the invariant walk, and detaching must free everything built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "sched/balance/domains.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_topology.h"

namespace {

using namespace kern;

void free_at_once(rcu_callback_head* head, void (*func)(rcu_callback_head*)) { func(head); }

bool world_build() {
    if (!fuzz_world_build()) return false;
    domain_retire_call = free_at_once;
    return true;
}

struct cpu_report {
    u32 apic, leaf1_ebx, leaf1_edx, max_leaf, leaf4_eax;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready || size < 1 + sizeof(cpu_report) * max_cpus) return 0;
    u32 online = (data[0] & 0xf) | 1;   // CPU 0 is always up
    u32 features = data[0] & 0x80 ? 1u << sched_feat_domain_overlap : 0;
    cpu_report r[max_cpus];
    memcpy(r, data + 1, sizeof r);
    u32 saved_features = scheduler_feature_bits;
    scheduler_feature_bits |= features;
    relax_level_default = (data[0] >> 4) & 3 ? s32((data[0] >> 4) & 3) - 1 : -1;
    cpu_online_word = online;
    for (int c = 0; c < max_cpus; ++c) {
        memset(cpu_run_queue(c), 0, sizeof(run_queue));
        run_queue_init(c, nullptr);
        cpu_topology_forget(c);
    }
    cpu_online_word = online;
    for (int c = 0; c < max_cpus; ++c)
        if (online & (1u << c))
            cpu_topology_set(c, cpu_topology_decode(r[c].apic, r[c].leaf1_ebx, r[c].leaf1_edx, r[c].max_leaf,
                                                    r[c].leaf4_eax));
    cpu_mask map = {online};
    if (sched_domains_build(&map, nullptr) != 0) __builtin_trap();
    for (int c = 0; c < max_cpus; ++c) {
        if (!(online & (1u << c))) continue;
        if (domain_chain_check(cpu_base_domain(c), c, false) != 0) __builtin_trap();
        int id = cpu_cache_domain_id(c);
        if (id < 0 || id >= max_cpus || !(online & (1u << id))) __builtin_trap();
    }
    for (int c = 0; c < max_cpus; ++c) cpu_domain_attach(nullptr, &default_partition_root, c);
    scheduler_feature_bits = saved_features;
    relax_level_default = -1;
    return 0;
}
