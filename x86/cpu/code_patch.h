#pragma once
// The code patcher as the module loader uses it: feature replacements applied to a range of
// replacement records, and a module's lock sites registered so that they follow the CPU count.
#include "base/types.h"

namespace kern {

struct module_record;

void feature_patch_apply(uptr records_start, uptr records_end);
void patch_module_register(module_record* module, const char* name, uptr locks_start, uptr locks_end,
                           uptr text_start, uptr text_end);
void patch_module_unregister(module_record* module);

}  // namespace kern
