// Local descriptor tables. Readers on other CPUs see a grown table only after its pointer:
//
//   copy old entries, clear new ones -> barrier -> publish table -> barrier -> publish count
//
// and every CPU that has the space loaded reloads it through a cross-CPU call.
#include "x86/task/ldt.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/work/cross_call.h"
#include "x86/paging/page_table.h"
#include "x86/task/task_arch.h"
#include "x86/task/user_desc.h"

namespace kern {

namespace {

constexpr u32 ldt_read_cap = 0x10000;
constexpr u32 default_ldt_bytes = 40;
constexpr u8 ldt_system_type = 0x82;   // present, LDT

u32 table_bytes(u32 entries) { return entries * 8; }

u64* table_alloc(u32 entries) { return static_cast<u64*>(pages_alloc_exact(table_bytes(entries), alloc_kernel)); }
void table_free(u64* t, u32 entries) {
    if (t) pages_free_exact(t, table_bytes(entries));
}

ldt_context* running_ldt() {
    task_record* t = current_task();
    return t && t->active_address_space ? address_space_ldt(t->active_address_space) : nullptr;
}

u32 clear_user(uptr addr, u32 len) {
    static const u8 zeros[256] = {};
    for (u32 off = 0; off < len; off += sizeof(zeros)) {
        u32 n = len - off < sizeof(zeros) ? len - off : u32(sizeof(zeros));
        if (copy_to_user_space(reinterpret_cast<void*>(addr + off), zeros, n)) return 1;
    }
    return 0;
}

int ldt_read(ldt_context* c, uptr ptr, u32 bytecount) {
    if (!c || !__atomic_load_n(&c->ldt_entry_count, __ATOMIC_ACQUIRE)) return 0;
    if (bytecount > ldt_read_cap) bytecount = ldt_read_cap;
    u32 size;
    {
        mutex_acquire(&c->ldt_mutex);
        size = table_bytes(c->ldt_entry_count);
        if (size > bytecount) size = bytecount;
        u32 left = copy_to_user_space(reinterpret_cast<void*>(ptr), c->ldt_table, size);
        mutex_release(&c->ldt_mutex);
        if (left) return -efault;
    }
    if (size != bytecount && clear_user(ptr + size, bytecount - size)) return -efault;
    return int(bytecount);
}

int ldt_read_default(uptr ptr, u32 bytecount) {
    u32 size = bytecount < default_ldt_bytes ? bytecount : default_ldt_bytes;
    return clear_user(ptr, size) ? -efault : int(size);
}

}  // namespace

ldt_context* address_space_ldt(address_space_record* space) { return space ? &space->ldt : nullptr; }

void ldt_context_init(ldt_context* c, address_space_record* space) {
    mutex_init(&c->ldt_mutex);
    c->ldt_table = nullptr;
    c->ldt_entry_count = 0;
    c->space = space;
}

// What this CPU's LDTR holds, as the table and entry count it was loaded from (null and 0 for
// the null selector). A switch compares it with the space's table instead of trusting which
// space was loaded last: a CPU that dropped a space (lazily or at its end) keeps its LDTR,
// and one that never loaded a table has the reset one, whose base is 0.
KERN_PERCPU(const u64*, ldt_loaded_table);
KERN_PERCPU(u32, ldt_loaded_count);

void ldt_load_null() {
    irq_guard g;
    ldt_load(0);
    this_cpu(ldt_loaded_table) = nullptr;
    this_cpu(ldt_loaded_count) = 0;
}

void ldt_load_on_cpu(const ldt_context* c) {
    u32 n = c ? __atomic_load_n(&c->ldt_entry_count, __ATOMIC_ACQUIRE) : 0;
    const u64* table = n ? __atomic_load_n(&c->ldt_table, __ATOMIC_ACQUIRE) : nullptr;
    if (!table) {
        ldt_load_null();
        return;
    }
    u32 base = u32(uptr(table)), limit = table_bytes(n) - 1;
    u64 d = u64(limit & 0xffff) | u64(base & 0xffffff) << 16 | u64(ldt_system_type) << 40 |
            u64((limit >> 16) & 0xf) << 48 | u64(base >> 24) << 56;
    // The descriptor is two stores: a reload from a cross-CPU call between them would leave
    // halves of two tables in the slot this load then takes.
    irq_guard g;
    this_cpu_ptr(&cpu_gdt_page)->entries[gdt_ldt_entry] = d;
    ldt_load(u16(gdt_ldt_entry << 3));
    this_cpu(ldt_loaded_table) = table;
    this_cpu(ldt_loaded_count) = n;
}

void ldt_load_if_stale(const ldt_context* c) {
    u32 n = c ? __atomic_load_n(&c->ldt_entry_count, __ATOMIC_ACQUIRE) : 0;
    const u64* table = n ? __atomic_load_n(&c->ldt_table, __ATOMIC_ACQUIRE) : nullptr;
    if (this_cpu(ldt_loaded_table) != table || this_cpu(ldt_loaded_count) != (table ? n : 0)) ldt_load_on_cpu(c);
}

void ldt_reload_if_active(void* space) {
    preempt_guard g;
    if (!space) return;
    // Whatever task runs here: the CPU holds the space's table while it has the space loaded,
    // lazily under a kernel thread too.
    task_record* t = current_task();
    if (this_cpu(tlb_state_active_space) == space || (t && t->active_address_space == space))
        ldt_load_on_cpu(address_space_ldt(static_cast<address_space_record*>(space)));
}

int ldt_grow(ldt_context* c, u32 min_entries, bool reload) {
    u32 old_count = c->ldt_entry_count;
    if (min_entries <= old_count) return 0;
    u32 count = (min_entries + ldt_entries_per_page - 1) / ldt_entries_per_page * ldt_entries_per_page;
    u64* t = table_alloc(count);
    if (!t) return -enomem;
    u64* old = c->ldt_table;
    if (old_count) memcpy(t, old, table_bytes(old_count));
    memset(t + old_count, 0, table_bytes(count - old_count));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&c->ldt_table, t, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&c->ldt_entry_count, count, __ATOMIC_RELEASE);
    if (reload) {
        // One CPU throughout: a task that moved between its own load and the choice of the
        // others would leave out the CPU it moved to, which may still have the old table loaded
        // (a switch between threads of one space does not reload it).
        preempt_guard g;
        if (c == running_ldt()) ldt_load_on_cpu(c);
        // Only CPUs that have the space loaded hold the old table. A CPU loading the space
        // sets its bit and then reads the count: the fence keeps the count's store ahead of
        // this read of the mask, so either that CPU sees the new count or we see its bit.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        u32 others = c->space ? __atomic_load_n(&c->space->cpu_mask, __ATOMIC_ACQUIRE) & ~(1u << this_cpu_id()) : 0;
        if (others) cross_call_others(ldt_reload_if_active, c->space, true);
    }
    table_free(old, old_count);
    return 0;
}

int ldt_entry_write(ldt_context* c, uptr ptr, u32 bytecount, bool old_form) {
    if (bytecount != sizeof(user_desc_record)) return -einval;
    user_desc_record r;
    if (copy_from_user_space(&r, reinterpret_cast<const void*>(ptr), sizeof(r))) return -efault;
    if (r.entry_number >= ldt_entries_max) return -einval;
    if (user_desc_contents(r) == 3 && (old_form || !(r.flags & ud_seg_not_present))) return -einval;
    if (!c) return -einval;
    u64 d = 0;
    if (!(r.base_addr == 0 && r.limit == 0 && (old_form || user_desc_empty(r)))) {
        d = user_desc_encode(r);
        if (old_form) d &= ~(u64(1) << 52);
    }
    mutex_acquire(&c->ldt_mutex);
    int err = 0;
    if (r.entry_number >= c->ldt_entry_count) err = ldt_grow(c, r.entry_number + 1, true);
    if (!err) __atomic_store_n(&c->ldt_table[r.entry_number], d, __ATOMIC_RELAXED);
    mutex_release(&c->ldt_mutex);
    return err;
}

int ldt_syscall_on(ldt_context* c, int function, uptr ptr, u32 bytecount) {
    switch (function) {
    case 0: return ldt_read(c, ptr, bytecount);
    case 1: return ldt_entry_write(c, ptr, bytecount, true);
    case 2: return ldt_read_default(ptr, bytecount);
    case 0x11: return ldt_entry_write(c, ptr, bytecount, false);
    default: return -enosys;
    }
}

int ldt_syscall(int function, uptr ptr, u32 bytecount) { return ldt_syscall_on(running_ldt(), function, ptr, bytecount); }

int ldt_copy_into(ldt_context* to, const ldt_context* from) {
    if (!from || !from->ldt_entry_count) return 0;
    auto* src = const_cast<ldt_context*>(from);
    mutex_acquire(&src->ldt_mutex);
    int err = ldt_grow(to, src->ldt_entry_count, false);
    if (!err) memcpy(to->ldt_table, src->ldt_table, table_bytes(src->ldt_entry_count));
    mutex_release(&src->ldt_mutex);
    return err;
}

// One routine for fork and exec: the new space starts with a copy of the caller's table.
int ldt_copy_for_new_mm(task_record*, address_space_record* new_space) {
    ldt_context* to = address_space_ldt(new_space);
    if (!to) return 0;
    ldt_context_init(to, new_space);
    return ldt_copy_into(to, running_ldt());
}

void ldt_context_release(ldt_context* c) {
    u32 n = c->ldt_entry_count;
    if (!n) return;
    {
        preempt_guard g;
        if (c == running_ldt() || this_cpu(ldt_loaded_table) == c->ldt_table) ldt_load_null();
    }
    // The count goes first: a reader that still sees it must not find the table gone.
    u64* t = c->ldt_table;
    __atomic_store_n(&c->ldt_entry_count, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&c->ldt_table, static_cast<u64*>(nullptr), __ATOMIC_RELEASE);
    table_free(t, n);
}

void ldt_destroy(address_space_record* space) {
    if (ldt_context* c = address_space_ldt(space)) ldt_context_release(c);
}

}  // namespace kern
