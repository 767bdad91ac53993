#pragma once
// The loaded module's own record and what a module's source declares with it. A module is a
// relocatable object built with the image's flags from the project's headers; its record sits
// in the module-record section and becomes the copy in the module's core part when it is laid
// out, so every pointer the source puts in it is relocated like the rest of its data.
//
//   KERN_MODULE(demo, demo_init, demo_exit);        // once per module (exit may be null)
//   KERN_MODULE_EXPORT(demo_value);                 // a symbol other modules may import
//   KERN_MODULE_PARAM(count, param_ops_int, 0644);  // a parameter, "count=5" at load
#include "base/lib/extable.h"
#include "base/lib/list.h"
#include "base/types.h"
#include "core/kernel/params.h"

namespace kern {

struct task_record;
struct tracepoint_record;

constexpr u32 module_name_length = 60;

// Module states: live once the init routine returned, coming until then, going when it failed
// or the module is being unloaded.
constexpr u32 module_state_live = 0, module_state_coming = 1, module_state_going = 2;

// Taint bits of a module (the unsigned bit is module_taint_unsigned_bit).
constexpr u32 module_taint_staging = 0x400, module_taint_out_of_tree = 0x1000;

struct export_symbol_entry {
    uptr value;
    const char* name;
};
static_assert(sizeof(export_symbol_entry) == 8);

// One per CPU: the reference count is the sum of the gets less the sum of the puts.
struct module_ref_counters {
    u32 gets;
    u32 puts;
};

// A section placement: -1 not placed, bit 31 set in the init part, else the core offset.
constexpr u32 module_not_placed = 0xffffffffu, module_init_part_bit = 0x80000000u;

struct elf32_symbol;

struct module_record {
    u32 state;
    list_node list;
    char name[module_name_length];
    // The kernel-object parts: the module's directory and its holders directory.
    void* object;
    void* holders_object;
    const char* version;
    const char* source_checksum;
    const export_symbol_entry* exports;
    const u32* export_checksums;
    u32 export_count;
    param_entry* params;
    u32 param_count;
    // The two further export tables (restricted and future use); searched like the first.
    const export_symbol_entry* exports_restricted;
    const u32* export_restricted_checksums;
    u32 export_restricted_count;
    const export_symbol_entry* exports_future;
    const u32* export_future_checksums;
    u32 export_future_count;
    u8 is_signed;
    u32 exception_count;
    exception_table_entry* exceptions;
    int (*init)();
    void* init_part;
    void* core_part;
    u32 init_size, core_size;
    u32 init_text_size, core_text_size;
    u32 init_ro_size, core_ro_size;
    u32 taints;
    list_node assertion_tables;
    elf32_symbol* symbols;
    elf32_symbol* core_symbols;
    u32 symbol_count, core_symbol_count;
    char* strings;
    char* core_strings;
    void* section_attrs;
    void* note_attrs;
    char* args;
    void* percpu;
    u32 percpu_size;
    tracepoint_record* const* tracepoints;
    u32 tracepoint_count;
    const char* const* trace_formats;
    u32 trace_format_count;
    void* const* trace_events;
    u32 trace_event_count;
    const u32* call_sites;
    u32 call_site_count;
    list_node users;   // usage records of the modules that use this one
    list_node uses;    // usage records of the modules this one uses
    task_record* waiter;
    void (*exit)();
    module_ref_counters* refs;
};

// One module using another: linked in the used module's users and in the user's uses.
struct module_usage_record {
    list_node users_link;
    list_node uses_link;
    module_record* user;
    module_record* used;
};

// The section names of a module object.
inline constexpr char module_record_section[] = ".module_record";
inline constexpr char module_info_section[] = ".module_info";
inline constexpr char module_version_section[] = ".module_version";
inline constexpr char module_percpu_section[] = ".module_percpu";
inline constexpr char module_params_section[] = ".module_params";
inline constexpr char module_exports_section[] = ".module_exports";
inline constexpr char module_export_checksums_section[] = ".module_export_checksums";
inline constexpr char module_exports_restricted_section[] = ".module_exports_restricted";
inline constexpr char module_export_restricted_checksums_section[] = ".module_export_restricted_checksums";
inline constexpr char module_exports_future_section[] = ".module_exports_future";
inline constexpr char module_export_future_checksums_section[] = ".module_export_future_checksums";
inline constexpr char module_tracepoints_section[] = "tracepoints";
inline constexpr char module_trace_formats_section[] = ".module_trace_formats";
inline constexpr char module_trace_events_section[] = ".module_trace_events";
inline constexpr char module_call_sites_section[] = ".module_call_sites";
inline constexpr char module_exceptions_section[] = "exception_table";
inline constexpr char module_debug_sites_section[] = ".module_debug_sites";
inline constexpr char module_obsolete_params_section[] = ".module_obsolete_params";
// Sections whose names begin so go to the init part; unloaded debug sections begin so.
inline constexpr char module_init_prefix[] = ".init";
inline constexpr char module_debug_prefix[] = ".debug";
// The kernel's version text, which a module's version section must carry.
inline constexpr char module_kernel_version[] = "kern-1";

#define KERN_MODULE_INFO_PASTE2(a, b) a##b
#define KERN_MODULE_INFO_PASTE(a, b) KERN_MODULE_INFO_PASTE2(a, b)
// A tag=value entry of the module-information section.
#define KERN_MODULE_INFO(tag, value)                                                                \
    __attribute__((section(".module_info"), used, aligned(1))) static const char                  \
        KERN_MODULE_INFO_PASTE(module_info_, __COUNTER__)[] = #tag "=" value

#define KERN_MODULE(mod_name, init_fn, exit_fn)                                                    \
    __attribute__((section(".module_version"), used)) static const char module_version_text[] =   \
        "kern-1";                                                                                  \
    KERN_MODULE_INFO(version_magic, "kern-1");                                                     \
    KERN_MODULE_INFO(in_tree, "Y");                                                                \
    extern "C" {                                                                                   \
    __attribute__((section(".module_record"), used))::kern::module_record this_module = {           \
        .state = 0, .list = {nullptr, nullptr}, .name = #mod_name, .init = (init_fn), .exit = (exit_fn)}; \
    }                                                                                              \
    static_assert(true)

#define KERN_MODULE_EXPORT(sym)                                                                    \
    __attribute__((section(".module_export_names"), used)) static const char module_export_name_##sym[] = #sym; \
    __attribute__((section(".module_exports"), used, aligned(4))) static const ::kern::export_symbol_entry \
        module_export_##sym = {reinterpret_cast<::kern::uptr>(&sym), module_export_name_##sym}

// A kernel symbol modules may import (kept in the image's kernel_exports section, sorted by
// name at the first load).
#define KERN_EXPORT_SYMBOL_NAMED(sym, object_name)                                                 \
    __attribute__((section("kernel_exports"), used, aligned(4))) ::kern::export_symbol_entry     \
        kernel_export_##sym = {reinterpret_cast<::kern::uptr>(&sym), object_name}
#define KERN_EXPORT_SYMBOL(sym) KERN_EXPORT_SYMBOL_NAMED(sym, #sym)

// A locked instruction whose prefix follows the CPU count: the site goes in .lock_sites.
#define KERN_LOCK_PREFIX                                                                           \
    "661:\n\tlock; "                                                                                \
    ".pushsection .lock_sites,\"a\"\n\t.long 661b - .\n\t.popsection\n\t"

#define KERN_MODULE_PARAM(var, ops, perm)                                                          \
    __attribute__((section(".module_params"), used, aligned(4))) static const ::kern::param_entry  \
        module_param_##var = {#var, &(ops), (perm), -1, &(var)}

}  // namespace kern
