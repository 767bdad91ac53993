// Least form until the lockup detectors exist: there is no watch to restart.
#include "services/lockup_detector.h"

namespace kern {

void soft_lockup_touch() {}
void lockup_detectors_touch() { soft_lockup_touch(); }

}  // namespace kern
