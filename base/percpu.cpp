/*
 * Fills a CPU's area from the per-CPU template and records the distance between them; a null area
 * leaves the CPU on the template itself.
 */
#include "base/percpu.h"

namespace kern {

uptr percpu_offsets[max_cpus];

KERN_PERCPU(task_record*, running_task);
KERN_PERCPU(u32, this_cpu_number);
KERN_PERCPU(uptr, cpu_area_offset);

void percpu_setup(int cpu, void* area) {
    uptr off = 0;
    if (area) {
        auto* dst = static_cast<char*>(area);
        for (uptr i = 0; i < percpu_area_size(); i++)
            dst[i] = __start_percpu_data[i];
        off = reinterpret_cast<uptr>(area) - reinterpret_cast<uptr>(__start_percpu_data);
    }
    // Must precede the two writes below, which find the copy through this entry.
    percpu_offsets[cpu] = off;
    per_cpu(this_cpu_number, cpu) = static_cast<u32>(cpu);
    per_cpu(cpu_area_offset, cpu) = off;
}

}  // namespace kern
