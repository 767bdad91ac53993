#include "memory/host/bench_node.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "memory/objects/slab.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/zone_setup.h"

namespace kern {

namespace {
std::vector<page_record> records;
}  // namespace

bool bench_memory_node_ready(u32 frames) {
    static bool ready = [frames] {
        void* want = reinterpret_cast<void*>(kernel_linear_base);
        void* got = mmap(want, size_t(frames) << page_shift, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (got != want) {
            std::fprintf(stderr, "cannot map the linear window\n");
            return false;
        }
        // Host threads 1..3 stand for CPUs of their own only with per-CPU areas of their own.
        for (int cpu = 1; cpu < max_cpus; cpu++)
            percpu_setup(cpu, std::aligned_alloc(64, (percpu_area_size() + 63) & ~size_t(63)));
        records.assign(frames, page_record{});
        const u32 zone_end[zone_count] = {frames < 4096 ? frames : 4096, frames, frames, frames};
        memory_node_init(records.data(), 256, frames, zone_end);
        memory_range_present(256, frames);
        memory_range_free(256, frames);
        memory_node_finish();
        for (int cpu = 0; cpu < max_cpus; cpu++) memory_cpu_prepare(cpu);
        slab_bootstrap();
        return true;
    }();
    return ready;
}

}  // namespace kern
