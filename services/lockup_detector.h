#pragma once
// The lockup detectors as the rest of the kernel tells them about long legitimate pauses.
#include "base/types.h"

namespace kern {

// Restarts this CPU's soft-lockup watch (the next check starts afresh).
void soft_lockup_touch();
// Restarts every lockup watch of this CPU (a long wait with interrupts off is not a lockup).
void lockup_detectors_touch();

}  // namespace kern
