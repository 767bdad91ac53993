// Least dump mode: address spaces carry no flag word yet, so the change is only recorded.
// Replaced with program execution.
#include "vfs/dumpable.h"

namespace kern {

u32 setuid_dump_mode;
dumpable_least_record dumpable_least_last;

void mm_dumpable_set(address_space_record* space, u32 mode) {
    dumpable_least_last.space = space;
    dumpable_least_last.mode = mode;
    dumpable_least_last.calls++;
}

}  // namespace kern
