/*
 * Holds the address range of the lock routines, taken from linker symbols in the image and empty
 * otherwise, and tests addresses against it.
 */
#include "base/lock_text.h"

#if KERN_IMAGE
extern "C" const char lock_text_start[], lock_text_end[];
#endif

namespace kern {

#if KERN_IMAGE
constinit code_range lock_text_range = {lock_text_start, lock_text_end};
#else
constinit code_range lock_text_range = {};
#endif

bool addr_in_lock_text(uptr addr) {
    return addr >= reinterpret_cast<uptr>(lock_text_range.start) && addr < reinterpret_cast<uptr>(lock_text_range.end);
}

}  // namespace kern
