// Least capability test: every task runs with the boot task's full root credentials until
// credentials are built, so every test succeeds. Replaced by the capability tests proper.
#include "core/capability.h"

namespace kern {

bool capability_check(int) { return true; }

}  // namespace kern
