#pragma once
// Loadable modules as the rest of the kernel holds them: references keep a module's code and
// records alive (null, built-in code, is always allowed); queries name the module or symbol
// an address lies in; a load request asks user space for a module by name.
#include "base/types.h"

namespace kern {

struct module_record;
struct exception_table_entry;
struct notify_block;

// References: per-CPU counters, never contended. try_get fails once the module is going.
void module_ref_get(module_record* m);
int module_ref_try_get(module_record* m);
void module_ref_put(module_record* m);
// The exact count only while the module cannot gain references (stopped or going).
u32 module_users_count(const module_record* m);

const char* module_name(const module_record* m);
// Asks for the named module to be loaded and waits; 0 or a negative error.
int module_load_request(const char* name);
// The same with the wait flag and a formatted name: -36 past 59 characters.
int module_load_request_format(bool wait, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The loaded modules with their flags, and the last unloaded one, for reports.
void module_list_print();

// The notifier of module state changes: coming with the module, live, going.
constexpr unsigned long module_event_live = 0, module_event_coming = 1, module_event_going = 2;
int module_notifier_register(notify_block* block);
int module_notifier_unregister(notify_block* block);

// What the notifier's clients read of a module: its taint word and its trace points.
struct tracepoint_record;
u32 module_taint_word(const module_record* m);
tracepoint_record* const* module_tracepoints(const module_record* m, u32* count);
// The module's binary-message format pointers, which the trace core replaces with kept copies.
const char** module_trace_formats(module_record* m, u32* count);

// Symbols of modules: the export's value with a reference on its owner, or null.
void* symbol_lookup_and_hold(const char* name);
void symbol_release(const char* name);
void symbol_release_by_address(uptr address);
[[noreturn]] void module_release_and_exit(module_record* m, long code);

// Addresses (preemption off or module_mutex held).
module_record* module_containing_address(uptr address);
module_record* module_text_containing_address(uptr address);
bool address_in_module(uptr address);
bool module_percpu_address(uptr address);
// The fault fix-up search's module half (core/kernel/extable_search.h holds the hooks).
const exception_table_entry* module_exception_search(uptr address);
int module_address_in_text(uptr address);

// The system calls.
long module_load_syscall(const void* user_image, u32 length, const char* user_args);
long module_unload_syscall(const char* user_name, u32 flags);
constexpr u32 module_unload_nonblocking = 0x800;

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
