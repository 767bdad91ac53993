#pragma once
// Whether an address space may leave a core dump, and the mode given to one whose owner
// changed identity.
#include "base/types.h"

namespace kern {

struct address_space_record;

// 0: no dumps, 1: dumps, 2: dumps readable only by the administrator.
extern u32 setuid_dump_mode;
void mm_dumpable_set(address_space_record* space, u32 mode);

// What the least form was last told (for tests until address spaces carry the mode).
struct dumpable_least_record {
    address_space_record* space;
    u32 mode;
    u32 calls;
};
extern dumpable_least_record dumpable_least_last;

}  // namespace kern
