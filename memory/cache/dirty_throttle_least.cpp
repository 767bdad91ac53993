// Least dirty throttling: no limits, no waits.
#include "memory/cache/dirty_throttle.h"

namespace kern {

void dirty_throttle_check(file_mapping_record*, u32) {}

}  // namespace kern
