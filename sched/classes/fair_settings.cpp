// The fair class's settings. The latency, minimum slice and wake-up granularity are kept as
// base values and scaled with the number of online CPUs: more CPUs, longer periods.
#include "base/types.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"

namespace kern {

// Keeps three pairs of values, one in effect and one base for a single CPU. fair_tunables_update
// goes from base to effective by multiplying with the CPU factor. The setting handler goes the
// other way, storing a written value as the effective one and dividing it back, so that a later
// update starts from what was written.
constexpr u32 default_latency_ns = 8'000'000;
constexpr u32 default_min_slice_ns = 1'000'000;
constexpr u32 default_wakeup_gran_ns = 1'000'000;

u32 fair_latency_ns = default_latency_ns, fair_latency_base_ns = default_latency_ns;
u32 fair_min_slice_ns = default_min_slice_ns, fair_min_slice_base_ns = default_min_slice_ns;
u32 fair_wakeup_gran_ns = default_wakeup_gran_ns, fair_wakeup_gran_base_ns = default_wakeup_gran_ns;
u32 fair_latency_tasks = (default_latency_ns + default_min_slice_ns - 1) / default_min_slice_ns;
u32 fair_tunable_scaling = fair_scaling_log;
u32 fair_child_first;

// The minimum slice divides the latency: it must never be 0.
constinit const fair_setting_entry fair_setting_entries[3] = {
    {.name = "latency_ns", .value = &fair_latency_ns, .min = 100'000, .max = 1'000'000'000},
    {.name = "min_slice_ns", .value = &fair_min_slice_ns, .min = 100'000, .max = 1'000'000'000},
    {.name = "wakeup_granularity_ns", .value = &fair_wakeup_gran_ns, .min = 0, .max = 1'000'000'000},
};

u32 fair_tunables_factor() {
    u32 n = u32(__builtin_popcount(cpu_online_word & 0xf));
    if (n > 8) n = 8;
    if (n == 0) n = 1;
    switch (fair_tunable_scaling) {
    case fair_scaling_none: return 1;
    case fair_scaling_linear: return n;
    // Logarithmic scaling: 4 CPUs give 1 + 2 = 3 where linear gives 4. n is at least 1 here
    // because __builtin_clz(0) is undefined.
    default: return 1 + u32(31 - __builtin_clz(n));
    }
}

void fair_tunables_update() {
    u32 f = fair_tunables_factor();
    // A base is at most 1'000'000'000 and the factor at most 4, so the product still fits in u32;
    // a larger .max would not.
    fair_min_slice_ns = f * fair_min_slice_base_ns;
    fair_latency_ns = f * fair_latency_base_ns;
    fair_wakeup_gran_ns = f * fair_wakeup_gran_base_ns;
}

int fair_tunables_setting_handler(const fair_setting_entry* entry, int write, u32* value) {
    if (!entry || !value) return -einval;
    if (!write) {
        *value = *entry->value;
        return 0;
    }
    if (*value < entry->min || *value > entry->max) return -einval;
    *entry->value = *value;
    u32 f = fair_tunables_factor();
    // Rounded up: 20 ms over 3 ms gives 7 tasks.
    fair_latency_tasks = (fair_latency_ns + fair_min_slice_ns - 1) / fair_min_slice_ns;
    fair_min_slice_base_ns = fair_min_slice_ns / f;
    fair_latency_base_ns = fair_latency_ns / f;
    fair_wakeup_gran_base_ns = fair_wakeup_gran_ns / f;
    return 0;
}

}  // namespace kern
