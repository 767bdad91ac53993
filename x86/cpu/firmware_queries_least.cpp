// Least form of the firmware-area cut: until the firmware map is consulted, no window is
// narrowed.
#include "x86/cpu/firmware_queries.h"

namespace kern {

void resource_range_avoid_firmware_map(range_record*) {}

}  // namespace kern
