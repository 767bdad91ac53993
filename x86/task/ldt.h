#pragma once
// Local descriptor tables: the per-address-space table of user segments, its system call, its
// growth, copy at fork and exec, reload on the CPUs that use it, and release.
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct task_record;
struct address_space_record;

constexpr u32 ldt_entries_per_page = 512;
constexpr u32 ldt_entries_max = 8192;
constexpr u32 gdt_ldt_entry = 26;   // this CPU's descriptor of the loaded table

// The processor-layer part of an address space (the space embeds it).
struct ldt_context {
    u64* ldt_table;
    u32 ldt_entry_count;   // a multiple of 512
    sleeping_mutex ldt_mutex;
    address_space_record* space;   // the space holding this part
};

void ldt_context_init(ldt_context* c, address_space_record* space);
int ldt_grow(ldt_context* c, u32 min_entries, bool reload);
void ldt_load_on_cpu(const ldt_context* c);   // null or empty: the null selector
void ldt_load_if_stale(const ldt_context* c);  // loads unless this CPU holds that table already
void ldt_load_null();

int ldt_syscall(int function, uptr user_ptr, u32 bytecount);
int ldt_syscall_on(ldt_context* c, int function, uptr user_ptr, u32 bytecount);
int ldt_entry_write(ldt_context* c, uptr user_ptr, u32 bytecount, bool old_form);

int ldt_copy_for_new_mm(task_record* t, address_space_record* new_space);
int ldt_copy_into(ldt_context* to, const ldt_context* from);
void ldt_destroy(address_space_record* space);
void ldt_context_release(ldt_context* c);
void ldt_reload_if_active(void* space);

// The LDT part of an address space (null for none).
ldt_context* address_space_ldt(address_space_record* space);

}  // namespace kern
