// Least modules: there is no loader, so only built-in code exists and no request can be met.
// Replaced with the module loader.
#include "services/module.h"

namespace kern {

bool module_pin(module_record* m) { return m == nullptr; }
void module_unpin(module_record*) {}
const char* module_name(const module_record*) { return "?"; }
int module_load_request(const char*) { return -enosys; }

}  // namespace kern
