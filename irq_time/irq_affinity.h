#pragma once
// Interrupt affinity as the tick layer needs it.
#include "base/types.h"

namespace kern {

// 1 when the line's chip can move it between CPUs.
int irq_affinity_settable(s32 irq);
// Moves the line to the CPUs of the mask; 0 or a negative error.
int irq_affinity_set(s32 irq, u32 mask);

}  // namespace kern
