#pragma once
// Whether an address space may leave a core dump, and the mode given to one whose owner
// changed identity. The mode lives in the two low bits of the space's flag word.
#include "base/types.h"

namespace kern {

struct address_space_record;

// 0: no dumps, 1: dumps, 2: dumps readable only by the administrator.
extern u32 setuid_dump_mode;
void mm_dumpable_set(address_space_record* space, u32 mode);
u32 mm_dumpable_get(const address_space_record* space);

}  // namespace kern
