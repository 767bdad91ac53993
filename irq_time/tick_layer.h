#pragma once
// What time keeping and the clock sources ask of the tick layer.
#include "base/types.h"

namespace kern {

// 1 when this CPU's tick runs in one-shot mode.
int tick_oneshot_mode_active();
// A clock source or one-shot device changed: every CPU looks again at its tick mode.
void tick_clock_change_note();
void tick_oneshot_notify();

}  // namespace kern
