// Until process signal records exist no task has one, so every limit is unlimited.
#include "core/resource_limit.h"

namespace kern {

u32 resource_limit_current(int) { return limit_infinity; }

}  // namespace kern
