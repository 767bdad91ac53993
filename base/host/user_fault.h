#pragma once
// Host tests make chosen user words fault: the raw word accesses, byte loads and the
// user-word atomics consult this predicate and report -14 where it says so.
#include "base/types.h"

namespace kern {
extern bool (*host_user_fault)(const void* addr);
// The bytes of [src, src + len) and [dst, dst + len) before the first page (or the first byte)
// the predicate faults: where a copy stops, as the image's copy stops at the first page
// without a mapping.
u32 host_user_copy_clip(void* dst, const void* src, u32 len);
}
