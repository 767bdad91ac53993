// The least per-CPU area allocator: areas carved from a pool inside the per-CPU section, so
// every CPU's instance of an area is at the same offset in that CPU's copy. It serves the
// object allocator's per-CPU records until the dynamic per-CPU allocator replaces it.
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "memory/slab.h"

namespace kern {

namespace {

constexpr u32 unit = 8;
constexpr u32 pool_units = 2048;  // 16 KB per CPU
KERN_PERCPU(u64, percpu_pool[pool_units]);
u16 area_units[pool_units];       // length of the area starting at a unit, 0 when none
bool unit_used[pool_units];
spinlock pool_lock = SPINLOCK_INIT("percpu_pool");

}  // namespace

void* percpu_area_alloc(size_t size, size_t align) {
    if (size == 0 || size > pool_units * unit) return nullptr;
    u32 n = u32((size + unit - 1) / unit);
    u32 step = align > unit ? u32((align + unit - 1) / unit) : 1;
    spinlock_irqsave_guard g(&pool_lock);
    for (u32 start = 0; start + n <= pool_units; start += step) {
        u32 i = 0;
        while (i < n && !unit_used[start + i]) i++;
        if (i < n) continue;
        for (i = 0; i < n; i++) unit_used[start + i] = true;
        area_units[start] = u16(n);
        u64* area = &percpu_pool[start];
        for (int cpu = 0; cpu < max_cpus; cpu++) memset(per_cpu_ptr(area, cpu), 0, n * unit);
        return area;
    }
    return nullptr;
}

void percpu_area_free(void* area) {
    if (!area) return;
    u32 start = u32(static_cast<u64*>(area) - percpu_pool);
    if (start >= pool_units || !area_units[start]) return;
    spinlock_irqsave_guard g(&pool_lock);
    for (u32 i = 0; i < area_units[start]; i++) unit_used[start + i] = false;
    area_units[start] = 0;
}

}  // namespace kern
