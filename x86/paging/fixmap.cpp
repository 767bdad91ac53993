// Fixed slots and the per-CPU temporary window. A temporary mapping takes the slot of this
// CPU's current depth; the release clears the slot of the address it is given (which must be
// the most recent one: mappings nest like a stack) and flushes that slot.
#include "x86/paging/fixmap.h"

#include "base/hw.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/preempt.h"
#include "memory/space/high_map.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_record.h"
#include "x86/paging/page_table.h"
#if KERN_IMAGE
#include "x86/cpu/boot_params.h"
#endif

namespace kern {

KERN_PERCPU(u32, temp_map_depth);
u64 temp_map_default_prot = 0x163 | pte_nx;
u32 fixmap_set_count = 0;

namespace {

#if KERN_IMAGE
u64* fixmap_table() { return initial_fixmap_table; }
#else
u64 host_fixmap_table[512];
u64* fixmap_table() { return host_fixmap_table; }
#endif

u64* slot_entry(u32 slot) { return &fixmap_table()[511 - slot]; }

#if !KERN_IMAGE
u64 host_kernel_middle[512];
#endif

void slot_flush(u32 slot) {
#if KERN_IMAGE
    tlb_flush_one(fixmap_slot_address(slot));
#else
    (void)slot;
#endif
}

}  // namespace

#if KERN_IMAGE
u64* kernel_middle_table() { return initial_pmd; }
#else
u64* kernel_middle_table() { return host_kernel_middle; }
#endif

bool page_is_high(const page_record* page) { return page_zone_index(page) == zone_highmem; }

void kernel_pte_write(uptr address, u64 entry) {
    // Only the fixed-map table is written this way here; it always exists.
    mm_assert(address >= fixmap_slot_address(511));
    u32 slot = u32((fixmap_top - (address & ~uptr(0xfff))) / 4096);
    u64* e = slot_entry(slot);
    if (entry)
        pte_store(e, entry);
    else
        pte_take(e);
    slot_flush(slot);
}

void kernel_pmd_set_frame(uptr address, u64 frame, u64 flags) {
    if ((address & 0x1fffff) || (frame & 511) || address < 0xc0000000u) {
        log_printf(KERN_WARNING "kernel large page: %#x or frame %#llx not aligned\n", unsigned(address),
                   static_cast<unsigned long long>(frame));
        return;
    }
    pte_store(&kernel_middle_table()[(address - 0xc0000000u) >> 21], (frame << 12) | pte_mask_prot(flags));
#if KERN_IMAGE
    tlb_flush_one(address);
#endif
}

u64 kernel_pmd_read(uptr address) { return pte_read(&kernel_middle_table()[(address - 0xc0000000u) >> 21]); }

bool linear_addr_valid(uptr address) {
    if (address < 0xc0000000u || address >= fixmap_slot_address(0x9a)) return false;
    return u32((address - 0xc0000000u) >> 12) < lowmem_frame_limit;
}

void fixmap_slot_write(u32 slot, u64 entry) {
    mm_assert(slot <= fixmap_last_slot);
    kernel_pte_write(fixmap_slot_address(slot), entry);
    fixmap_set_count++;
}

void fixmap_slot_set(u32 slot, u64 phys, u64 prot) {
    fixmap_slot_write(slot, (phys & ~u64(0xfff)) | pte_mask_prot(prot));
}

u64 fixmap_slot_read(u32 slot) { return pte_read(slot_entry(slot)); }

void* temp_map_frame_prot(u64 frame, u64 prot) {
    preempt_add(preempt_unit);
    u32 depth = this_cpu(temp_map_depth);
    // Twenty nested mappings on one CPU is all the window holds: more is a bug of the caller.
    mm_assert(depth < temp_map_per_cpu);
    this_cpu(temp_map_depth) = depth + 1;
    u32 slot = temp_map_first_slot + temp_map_per_cpu * u32(this_cpu_id()) + depth;
    u64* e = slot_entry(slot);
    mm_assert(pte_read(e) == 0);
    pte_store(e, (frame << 12) | pte_mask_prot(prot));
    return reinterpret_cast<void*>(fixmap_slot_address(slot));
}

void* temp_map_frame(u64 frame) { return temp_map_frame_prot(frame, temp_map_default_prot); }

void* temp_map_atomic_prot(page_record* page, u64 prot) {
    if (!page_is_high(page)) {
        preempt_add(preempt_unit);
        return page_address(page);
    }
    return temp_map_frame_prot(page_to_pfn(page), prot);
}

void* temp_map_atomic(page_record* page) { return temp_map_atomic_prot(page, temp_map_default_prot); }

void temp_map_atomic_release(void* address) {
    uptr a = uptr(address) & ~uptr(0xfff);
    if (a >= fixmap_slot_address(temp_map_last_slot) && a <= fixmap_slot_address(temp_map_first_slot)) {
        u32 depth = this_cpu(temp_map_depth);
        mm_assert(depth > 0);
        // Mappings nest: the most recent one goes, and it is that slot that is flushed (not
        // the address given), so no translation of a cleared slot stays behind.
        u32 slot = temp_map_first_slot + temp_map_per_cpu * u32(this_cpu_id()) + depth - 1;
        pte_take(slot_entry(slot));
        slot_flush(slot);
        this_cpu(temp_map_depth) = depth - 1;
    }
    preempt_sub(preempt_unit);
    preempt_check_resched();
}

page_record* temp_map_to_page(const void* address) {
    uptr a = uptr(address);
    mm_assert(a < fixmap_top + 4096);
    if (a < fixmap_slot_address(0x9a)) return virt_to_page(address);
    u32 slot = u32((fixmap_top - (a & ~uptr(0xfff))) / 4096);
    return pfn_to_page(u32(pte_frame(fixmap_slot_read(slot))));
}

void* temp_map_page(page_record* page) {
    if (!page_is_high(page)) return page_address(page);
    return high_page_map(page);
}

void temp_unmap_page(page_record* page) {
    mm_assert(!(preempt_count() & (nmi_unit | hardirq_mask | softirq_unit)));
    if (page_is_high(page)) high_page_unmap(page);
}

}  // namespace kern
