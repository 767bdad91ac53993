/*
 * Every access transfers nothing and returns 0, leaving the buffer untouched.
 */
#include "memory/remote_access_least.h"

namespace kern {

int remote_memory_access(task_record*, uptr, void*, int, bool) { return 0; }

}  // namespace kern
