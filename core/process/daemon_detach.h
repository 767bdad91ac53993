#pragma once
// Cutting a kernel thread loose from the user process that started it.
#include "base/types.h"

namespace kern {

// For a kernel thread started from user context: names it (printf-style, 16 bytes), and gives
// up everything it took from its creator (address space, namespaces, session and group,
// terminal, signals, file-system context, open files, parent, nice value, limits and
// credentials) for what the boot task has, with the kernel-thread creator as its parent.
void daemon_detach(const char* name_format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kern
