// Stands in for the SoC power unit until the SoC platform is built: no SoC.
#include "platform_soc/soc_pmu.h"

namespace kern {

s32 soc_pmu_residency_open;

int soc_pmu_state_index(int) { return 0; }

void soc_pmu_state_residency(int, int a, int b) {
    if (a == 1 && b == 1) __atomic_fetch_add(&soc_pmu_residency_open, 1, __ATOMIC_RELAXED);
    if (a == 0 && b == 0) __atomic_fetch_sub(&soc_pmu_residency_open, 1, __ATOMIC_RELAXED);
}

void soc_suspend_step_timing(int, int) {}

}  // namespace kern
