#pragma once
// One 256 MB memory node with the object allocator for every benchmark of this program, set
// up at the first use.
#include <sys/mman.h>

#include <vector>

#include "base/percpu.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"

namespace kern {

inline bool bench_node_ready() {
    constexpr u32 frames = 256u << 8;
    static std::vector<page_record> records;
    static bool ok = [] {
        // Every CPU gets its own per-CPU area before the allocators keep lists in them (the
        // mount lock group takes every CPU's word; pipe threads run as CPU 1).
        static std::vector<char> areas[max_cpus];
        for (int c = 1; c < max_cpus; c++) {
            areas[c].assign(percpu_area_size(), 0);
            percpu_setup(c, areas[c].data());
        }
        void* want = reinterpret_cast<void*>(kernel_linear_base);
        if (mmap(want, size_t(frames) << page_shift, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0) != want)
            return false;
        records.assign(frames, page_record{});
        const u32 zone_end[zone_count] = {4096, frames, frames, frames};
        memory_node_init(records.data(), 256, frames, zone_end);
        memory_range_present(256, frames);
        memory_range_free(256, frames);
        memory_node_finish();
        slab_bootstrap();
        return true;
    }();
    return ok;
}

}  // namespace kern
