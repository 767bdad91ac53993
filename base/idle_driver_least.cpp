#include "base/idle_driver.h"

namespace kern {

int idle_driver_enter() { return 1; }

}  // namespace kern
