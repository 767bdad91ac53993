#pragma once
// The write-back and out-of-memory settings of the tunables tree's vm directory.
#include "core/kernel/setting.h"

namespace kern {

extern tunable_entry vm_writeback_settings[];

}  // namespace kern
