#pragma once
// Throttling of writers that dirty pages faster than write-back cleans them. Least form
// (dirty_throttle_least.cpp) until the dirty limits exist: writers are never held back.
#include "base/types.h"

namespace kern {

struct file_mapping_record;

void dirty_throttle_check(file_mapping_record* mapping, u32 pages_dirtied);

}  // namespace kern
