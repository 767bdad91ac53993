#pragma once
// What the suspend path asks of the SoC power unit: until the SoC platform is built these
// answer "no SoC" (index 0, nothing recorded).
#include "base/types.h"

namespace kern {

// The statistics index of a power-unit state 1..31; 0 outside that range or without a SoC.
inline int soc_pmu_state_index(int) { return 0; }
// Residency accounting of a state being entered (1, 1) or left (0, 0).
inline void soc_pmu_state_residency(int, int, int) {}
// Timing of the suspend's steps 0..5 (start 1, end 0).
inline void soc_suspend_step_timing(int, int) {}

}  // namespace kern
