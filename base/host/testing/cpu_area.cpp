#include "base/host/testing/cpu_area.h"

#include <cstdlib>
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/percpu.h"

namespace kern {

host_cpu_area::host_cpu_area(int cpu) : cpu_(cpu), saved_offset_(percpu_offsets[cpu]) {
    uptr size = (percpu_area_size() + 63) & ~uptr(63);
    area_ = std::aligned_alloc(64, size);
    percpu_setup(cpu, area_);
    std::memset(area_, 0, size);
    // The slots every CPU reads first name this CPU again after the clearing.
    per_cpu(this_cpu_number, cpu) = u32(cpu);
    per_cpu(cpu_area_offset, cpu) = percpu_offsets[cpu];
}

host_cpu_area::~host_cpu_area() {
    host_set_current_cpu(0);
    percpu_offsets[cpu_] = saved_offset_;
    std::free(area_);
}

void host_cpu_area::enter() const { host_set_current_cpu(cpu_); }

}  // namespace kern
