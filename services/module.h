#pragma once
// Loadable modules as other parts of the kernel hold them: pinning keeps a module's code and
// records alive; a load request asks for a module by name.
#include "base/types.h"

namespace kern {

struct module_record;

// True when the module (null for built-in code) is pinned; false when it is going away.
bool module_pin(module_record* m);
void module_unpin(module_record* m);
const char* module_name(const module_record* m);
// Asks for the named module to be loaded and waits; 0 or a negative error.
int module_load_request(const char* name);

}  // namespace kern
