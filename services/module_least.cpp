// Least modules: there is no loader, so only built-in code exists and no request can be met.
// Replaced with the module loader.
#include "services/module.h"

#include "base/log.h"

namespace kern {

bool module_pin(module_record* m) { return m == nullptr; }
void module_unpin(module_record*) {}
const char* module_name(const module_record*) { return "?"; }
int module_load_request(const char*) { return -enosys; }
u32 module_taint_word(const module_record*) { return 0; }
tracepoint_record* const* module_tracepoints(const module_record*, u32* count) {
    *count = 0;
    return nullptr;
}
const char** module_trace_formats(module_record*, u32* count) {
    *count = 0;
    return nullptr;
}
void module_list_print() { log_printf(KERN_EMERG "modules loaded: none\n"); }

}  // namespace kern

namespace kern {

// No module is ever loaded: no module symbol covers an address or carries a name.
const char* module_address_lookup(uptr, u32*, u32*, const char**, char*) { return nullptr; }
int module_name_of_address(uptr, char*) { return -erange; }
int module_attrs_of_address(uptr, u32*, u32*, char*, char*) { return -erange; }
uptr module_symbol_by_name(const char*) { return 0; }
int module_symbols_each(int (*)(void*, const char*, void*, uptr), void*) { return 0; }
int module_symbol_by_index(u32, u32*, char*, char*, char*, u32*) { return -erange; }

}  // namespace kern
