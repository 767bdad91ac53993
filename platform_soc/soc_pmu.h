#pragma once
// What the suspend path asks of the SoC power unit. Until the SoC platform is built these
// answer "no SoC" (index 0, no timing); the residency calls are only balanced, entered
// against left, so that a path that reports a state entered and never left shows.
#include "base/types.h"

namespace kern {

// The statistics index of a power-unit state 1..31; 0 outside that range or without a SoC.
int soc_pmu_state_index(int state);
// Residency accounting of a state being entered (1, 1) or left (0, 0).
void soc_pmu_state_residency(int index, int a, int b);
// Entries not yet matched by a leaving.
extern s32 soc_pmu_residency_open;
// Timing of the suspend's steps 0..5 (start 1, end 0).
void soc_suspend_step_timing(int step, int start);

}  // namespace kern
