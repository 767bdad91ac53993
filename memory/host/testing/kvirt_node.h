#pragma once
// Kernel virtual ranges over a fake node: one CPU online and a 64 MB linear window below the
// range. Start after the node is built; stop before it goes.
#include "base/host/hw_fake.h"
#include "base/lib/radix_tree.h"
#include "memory/objects/kvirt_range.h"
#include "sched/core/run_queue.h"

namespace kern {

// Returns the online mask to give back to kvirt_node_stop.
inline u32 kvirt_node_start(void (*flush_hook)() = nullptr) {
    u32 saved_online = cpu_online_word;
    cpu_online_word = 1;
    high_memory_limit = kernel_linear_base + 0x4000000;
    kvirt_host_reset();
    kvirt_flush_hook = flush_hook;
    kvirt_startup();
    return saved_online;
}

inline void kvirt_node_stop(u32 saved_online) {
    // Preloaded tree nodes belong to this node's caches: none may outlive it.
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        host_set_current_cpu(cpu);
        radix_preload_drain();
    }
    host_set_current_cpu(0);
    kvirt_host_reset();  // nothing of this node's may be walked later
    kvirt_flush_hook = nullptr;
    cpu_online_word = saved_online;
}

}  // namespace kern
