#pragma once
// Access to another task's memory, in least form until address spaces exist
// (memory/remote_access_least.cpp: nothing can be read).
#include "base/types.h"

namespace kern {

struct task_record;

// Bytes transferred.
int remote_memory_access(task_record* task, uptr address, void* buffer, int length, bool write);

}  // namespace kern
