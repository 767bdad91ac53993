// Least code patcher: the build emits no replacement records or lock sites yet, so there is
// nothing to apply or follow. Replaced with the code patcher.
#include "x86/cpu/code_patch.h"

namespace kern {

void feature_patch_apply(uptr, uptr) {}
void patch_module_register(module_record*, const char*, uptr, uptr, uptr, uptr) {}
void patch_module_unregister(module_record*) {}

}  // namespace kern
