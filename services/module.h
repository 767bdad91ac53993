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
// The loaded modules on one log line, for reports.
void module_list_print();

// What the module notifier's clients read of a module: its taint word and its trace points.
constexpr unsigned long module_event_live = 0, module_event_coming = 1, module_event_going = 2;
struct tracepoint_record;
u32 module_taint_word(const module_record* m);
tracepoint_record* const* module_tracepoints(const module_record* m, u32* count);
// The module's binary-message format pointers, which the trace core replaces with kept copies.
const char** module_trace_formats(module_record* m, u32* count);

}  // namespace kern

namespace kern {

// Symbols of loaded modules, asked by the kernel symbol table for addresses and names that are
// not the kernel's own.
const char* module_address_lookup(uptr addr, u32* size, u32* offset, const char** module, char* buf);
int module_name_of_address(uptr addr, char* buf);
int module_attrs_of_address(uptr addr, u32* size, u32* offset, char* module_name, char* name);
uptr module_symbol_by_name(const char* name);
int module_symbols_each(int (*each)(void* data, const char* name, void* module, uptr addr), void* data);
// A module symbol by its index among all module symbols: 0 with the fields filled, an error
// past the last.
int module_symbol_by_index(u32 index, u32* value, char* type, char* name, char* module_name, u32* exported);

}  // namespace kern
