#pragma once
// Test support: a CPU with a per-CPU area of its own. On the host every CPU shares the boot
// CPU's area until a test gives it one, so two CPUs' timer bases, job lists or run queues
// would be one. The area starts zeroed, as a CPU's state is before its own set-up (a copy of
// the template would share the boot CPU's list heads). Dropping it gives the CPU its old area
// back and makes the calling thread CPU 0 again.
#include "base/types.h"

namespace kern {

class host_cpu_area {
public:
    explicit host_cpu_area(int cpu);
    ~host_cpu_area();
    host_cpu_area(const host_cpu_area&) = delete;
    host_cpu_area& operator=(const host_cpu_area&) = delete;

    // The calling thread stands for this CPU until the next switch.
    void enter() const;
    int cpu() const { return cpu_; }

private:
    int cpu_;
    uptr saved_offset_;
    void* area_;
};

}  // namespace kern
