#pragma once
// The loader's own declarations: the module list and its mutex, the state of one image being
// loaded, and the steps the load, unload and query files share.
#include "base/lib/list.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "sched/waits/wait.h"
#include "services/module.h"
#include "services/module_record.h"
#include "x86/cpu/module_arch.h"

namespace kern {

extern sleeping_mutex module_mutex;
extern list_node module_list;  // newest first
extern notify_chain_blocking module_notifier_chain;
extern wait_head_record module_wait_queue;
extern uptr module_address_lowest, module_address_highest;
extern char last_unloaded_module[module_name_length];
// How long an import waits for its exporter to finish its init (ticks; 30 s).
extern long module_symbol_wait_ticks;

// One image being loaded.
struct module_load_info {
    u8* image;
    u32 length;
    elf32_header* header;
    elf32_section_header* sections;
    const char* section_names;
    u32 symtab_index, strtab_index, info_index, version_index, record_index, percpu_index;
    const char* strings;
    u32 core_symtab_offset, core_strtab_offset;  // in the core part
    u32 core_symbol_count;
};

// Where the parts come from: the module area (tests set a sandbox).
struct module_memory_ops {
    void* (*alloc)(u32 size);
    void (*free)(void* address);
};
extern module_memory_ops module_memory;

module_record* module_layout_and_place(module_load_info* info);
void* module_memory_alloc_bounded(u32 size);
char module_symbol_type_letter(const elf32_symbol* symbol, const module_load_info* info);
const char* image_modinfo_get(const module_load_info* info, const char* tag);
u32 image_section_find(const module_load_info* info, const char* name);

// The load after the user copy: the kernel copy is the loader's (freed on every path).
module_record* module_load_image_copy(u8* image, u32 length, const char* args);
// The syscall's steps after the image is loaded: notifier, init, live; 0 or the init's error.
int module_start(module_record* m);
// The unload after the name is copied in.
int module_unload_named(const char* name, u32 flags);
void module_teardown(module_record* m);
// Unlinks from module_list with every CPU stopped (module_mutex held), so that readers walking
// it with preemption off never meet a freed module.
void module_unlink_stopped_locked(module_record* m);

// Links at the front of module_list for readers walking it with preemption off: the record's
// links are complete before the head points at it.
inline void module_list_publish(module_record* m) {
    m->list.next = module_list.next;
    m->list.prev = &module_list;
    __atomic_store_n(&module_list.next->prev, &m->list, __ATOMIC_RELEASE);
    __atomic_store_n(&module_list.next, &m->list, __ATOMIC_RELEASE);
}

const export_symbol_entry* export_symbol_find(const char* name, module_record** owner, const u32** checksum);
// The kernel's own table (sorted on first use) and the sort the module tables share.
const export_symbol_entry* kernel_export_table(u32* count);
void export_table_sort(export_symbol_entry* table, u32 count);
const export_symbol_entry* export_table_search(const export_symbol_entry* table, u32 count, const char* name);
const export_symbol_entry* module_symbol_resolve(module_record* m, module_load_info* info, const char* name,
                                                 char* owner_name);
int module_dependency_link(module_record* user, module_record* used);
void module_usage_release(module_record* m);
module_record* module_find_by_name(const char* name);

// The listing line and the flags text ("(OF-)"); the buffer holds at least 8 bytes.
int module_flags_text(const module_record* m, char* buffer);
int module_listing_line(const module_record* m, char* buffer, u32 size, bool show_addresses);
const char* module_state_word(const module_record* m);

}  // namespace kern
