#pragma once
// What the processor layer answers about firmware areas. The firmware map queries are not built
// yet: x86/cpu/firmware_queries_least.cpp leaves every window as it is.
#include "base/types.h"

namespace kern {

struct range_record;

// Narrows a free-address window (a memory range) so that an allocation avoids firmware areas.
void resource_range_avoid_firmware_map(range_record* window);

}  // namespace kern
