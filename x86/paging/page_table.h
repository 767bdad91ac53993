#pragma once
// The processor's view of page tables: PAE entries (64 bits, frame in bits 12..43, no-execute
// in bit 63), the top-level directories of address spaces, the entry operations the memory
// manager calls, and TLB flushing on this and the other CPUs.
//
//   top (4 x 1 GB, frame | 1) -> middle (512 x 2 MB, frame | 0x67) -> last (512 x 4 KB)
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct address_space_record;
struct region_record;
struct register_frame;

constexpr u64 pte_present = 0x1;
constexpr u64 pte_write = 0x2;
constexpr u64 pte_user = 0x4;
constexpr u64 pte_pwt = 0x8;
constexpr u64 pte_pcd = 0x10;
constexpr u64 pte_accessed = 0x20;
constexpr u64 pte_dirty = 0x40;
constexpr u64 pte_file_offset = 0x40;  // in a non-present entry
constexpr u64 pte_large = 0x80;
constexpr u64 pte_global = 0x100;
constexpr u64 pte_prot_none = 0x100;   // counts as present with 0x1
constexpr u64 pte_special = 0x200;
constexpr u64 pte_nx = u64(1) << 63;
constexpr u64 pte_frame_mask = 0x00000ffffffff000ull;  // bits 12..43
constexpr u64 pte_table_flags = 0x67;
constexpr u64 pte_top_flags = 0x1;

inline u64 pte_frame(u64 e) { return (e & pte_frame_mask) >> 12; }
inline bool pte_is_present(u64 e) { return e & (pte_present | pte_prot_none); }
inline u64 pte_make(u64 frame, u64 prot) { return (frame << 12) | prot; }

// Bits the processor supports in an entry (no-execute only when enabled).
extern u32 pte_supported_mask_lo;
extern u32 pte_supported_mask_hi;
inline u64 pte_supported_mask() { return (u64(pte_supported_mask_hi) << 32) | pte_supported_mask_lo; }
inline u64 pte_mask_prot(u64 prot) { return (prot & pte_present) ? prot & pte_supported_mask() : prot; }
// Start-up, on every CPU: turns no-execute on when the processor has it and sets the masks.
void pte_supported_bits_setup();

// One entry read whole: the two halves of one write, never of two.
inline u64 pte_read(const volatile u64* p) {
    const volatile u32* w = reinterpret_cast<const volatile u32*>(p);
    for (;;) {
        u32 lo = w[0];
        u32 hi = w[1];
        if (w[0] == lo) return (u64(hi) << 32) | lo;
    }
}
// Stores all eight bytes at once (compare-exchange), so no walk on another CPU sees half.
inline void pte_store(u64* p, u64 v) {
    u64 seen = *reinterpret_cast<volatile u64*>(p);
    for (;;) {
        u64 found = __sync_val_compare_and_swap(p, seen, v);
        if (found == seen) return;
        seen = found;
    }
}
// Exchanges the low word for 0 and clears the high word: the old entry.
inline u64 pte_take(u64* p) {
    u32* w = reinterpret_cast<u32*>(p);
    u32 lo = __atomic_exchange_n(&w[0], 0u, __ATOMIC_SEQ_CST);
    u32 hi = __atomic_exchange_n(&w[1], 0u, __ATOMIC_SEQ_CST);
    return (u64(hi) << 32) | lo;
}

// The kernel's top-level directory; its fourth entry is shared by every address space.
u64* kernel_page_dir();
u64 page_table_phys(const void* table);  // physical address of a directory or table page

// Page-table pages: kernel tables by address, user tables by record (counted as page-table
// pages of their zone); the gather routines free them through an unmap batch, after the flush.
struct unmap_batch;
struct page_record;
constexpr int zone_stat_page_tables = 14;
extern u32 user_pte_alloc_flags;
void* kernel_pte_page_alloc();
page_record* user_pte_page_alloc();
void pte_page_free_gather(unmap_batch* b, page_record* table);
void pmd_page_free_gather(unmap_batch* b, void* directory);

// Directories of address spaces.
void pgd_slot_populate(address_space_record* space, u64* top_entry, void* middle_table);
u64* page_dir_alloc(address_space_record* space);
void page_dir_free(address_space_record* space, u64* dir);

// Entry operations.
int pte_update_access(region_record* r, uptr address, u64* entry, u64 value, bool write);
int pte_accessed_test_clear(region_record* r, uptr address, u64* entry);
int pte_accessed_clear_flush(region_record* r, uptr address, u64* entry);
u64 pte_clear_flush(region_record* r, uptr address, u64* entry);

// TLB state of each CPU and flushing.
constexpr u32 tlb_mode_active = 1;
constexpr u32 tlb_mode_lazy = 2;
extern KERN_PERCPU(address_space_record*, tlb_state_active_space);
extern KERN_PERCPU(u32, tlb_state_mode);
extern KERN_PERCPU(u32, tlb_flush_slot);
constexpr u32 tlb_flush_vector_base = 0xeb;
constexpr uptr tlb_flush_everything = 0xffffffffu;

void tlb_flush_local_all();
void tlb_leave_lazy(int cpu);
void tlb_flush_remote(const u32* cpu_mask, address_space_record* space, uptr address);
void tlb_flush_ipi_handler(register_frame* frame);
void mm_tlb_flush(address_space_record* space);
void tlb_flush_current();  // the running task's own space, reloaded here
void page_tlb_flush(region_record* r, uptr address);
void tlb_flush_all_cpus();
// Start-up: slots and the four flush vectors.
void tlb_flush_vectors_register();

// Loads the space's tables on this CPU (kernel threads and the task switch).
void address_space_load(address_space_record* space);
// Where the task switch hands the CPU from one task's tables to the next's.
struct task_record;
void address_space_switch(task_record* prev, task_record* next);

#if KERN_HOST
// Host tests: how the fake CPUs answer a flush request (each "CPU" a host thread that polls).
extern u32 tlb_flushes_received[max_cpus];
void tlb_flush_poll_host();
#endif

}  // namespace kern
