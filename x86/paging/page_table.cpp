// Directories of address spaces, the entry operations and the TLB shoot-down.
//
// A flush of another CPU goes through this CPU's request slot: the sender fills it, sends the
// slot's vector to the CPUs that have the space loaded and spins until each has cleared its
// bit, which a receiver does only after flushing. A CPU that runs a kernel thread on borrowed
// tables (lazy) loads the kernel directory instead and drops out of the space's mask.
#include "x86/paging/page_table.h"

#include "base/hw.h"
#include "base/linear_map.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "sched/work/cross_call.h"
#include "sched/core/run_queue.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/register_frame.h"
#if KERN_IMAGE
#include "base/image/startup.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/irq_vectors.h"
#endif

namespace kern {

u32 pte_supported_mask_lo = 0xffffffffu;
u32 pte_supported_mask_hi = 0xffffffffu;

KERN_PERCPU(address_space_record*, tlb_state_active_space);
KERN_PERCPU(u32, tlb_state_mode);
KERN_PERCPU(u32, tlb_flush_slot);

namespace {

constexpr allocation_flags dir_alloc_flags = 0x84d0;  // kernel, zeroed, retried
spinlock page_dir_lock = SPINLOCK_INIT("page_dir_lock");

#if KERN_HOST
}  // namespace
u32 tlb_flushes_received[max_cpus];
namespace {
#endif

struct alignas(64) tlb_flush_request {
    address_space_record* space;
    uptr address;
    spinlock lock;
    u32 cpu_mask;
};
tlb_flush_request tlb_requests[max_cpus];

#if KERN_HOST
u64 host_kernel_dir[4] __attribute__((aligned(32)));
#endif

void tlb_flush_serve(u32 slot) {
    tlb_flush_request* req = &tlb_requests[slot];
    int cpu = this_cpu_id();
    u32 bit = 1u << cpu;
    if ((__atomic_load_n(&req->cpu_mask, __ATOMIC_ACQUIRE) & bit) == 0) {
#if KERN_IMAGE
        // Nothing asked of this CPU, but the vector is in service all the same: without the
        // end of interrupt it blocks the local timer and every vector below it for good.
        apic_eoi();
#endif
        return;
    }
    if (req->space == this_cpu(tlb_state_active_space)) {
        if (this_cpu(tlb_state_mode) == tlb_mode_active) {
            if (req->address == tlb_flush_everything)
                cr3_write(cr3_read());
            else
                tlb_flush_one(req->address);
        } else {
            tlb_leave_lazy(cpu);
        }
    }
#if KERN_IMAGE
    apic_eoi();
#else
    __atomic_fetch_add(&tlb_flushes_received[cpu], 1u, __ATOMIC_RELAXED);  // seen before the release
#endif
    this_cpu(irq_stat).tlb_flush_ipis++;
    __atomic_fetch_and(&req->cpu_mask, ~bit, __ATOMIC_RELEASE);
}

}  // namespace

#if KERN_HOST
void tlb_flush_poll_host() {
    for (u32 s = 0; s < max_cpus; s++) tlb_flush_serve(s);
}
#endif

// User tables stay in low memory: the table walks reach them through the linear window.
u32 user_pte_alloc_flags = 0x80d0;

void* kernel_pte_page_alloc() { return pages_get_free_address(dir_alloc_flags, 0); }

page_record* user_pte_page_alloc() {
    page_record* p = pages_alloc(user_pte_alloc_flags, 0);
    if (p) page_zone_counter_inc(p, zone_stat_page_tables);
    return p;
}

void pte_page_free_gather(unmap_batch* b, page_record* table) {
    page_zone_counter_dec(table, zone_stat_page_tables);
    if (unmap_batch_add_page(b, table) == 0) unmap_batch_flush(b);
}

void pmd_page_free_gather(unmap_batch* b, void* directory) {
    if (unmap_batch_add_page(b, virt_to_page(directory)) == 0) unmap_batch_flush(b);
}

u64* kernel_page_dir() {
#if KERN_IMAGE
    return initial_pdpt;
#else
    return host_kernel_dir;
#endif
}

u64 page_table_phys(const void* table) { return virt_to_phys(table); }

void pte_supported_bits_setup() {
#if KERN_IMAGE
    // The kernel honours read-only user entries too: a user copy into a shared page must fault
    // (and copy), never write through.
    cr0_write(cr0_read() | (1u << 16));
    constexpr u32 efer_msr = 0xc0000080;
    constexpr u64 efer_nx = 1u << 11;
    bool nx = cpuid(0x80000000).eax >= 0x80000001 && (cpuid(0x80000001).edx & (1u << 20));
    if (nx) msr_write(efer_msr, msr_read(efer_msr) | efer_nx);
    pte_supported_mask_hi = nx ? 0x80000fffu : 0x00000fffu;
    pte_supported_mask_lo = 0xffffffffu;
#endif
}

void pgd_slot_populate(address_space_record* space, u64* top_entry, void* middle_table) {
    u64 v = page_table_phys(middle_table) | pte_top_flags;
    pte_store(top_entry, v);
    mm_tlb_flush(space);
}

u64* page_dir_alloc(address_space_record* space) {
    auto* dir = static_cast<u64*>(pages_get_free_address(dir_alloc_flags, 0));
    void* mid[3];
    bool ok = dir != nullptr;
    for (int i = 0; i < 3; i++) {
        mid[i] = pages_get_free_address(dir_alloc_flags, 0);
        ok &= mid[i] != nullptr;
    }
    if (!ok) {
        for (void* m : mid)
            if (m) pages_free_by_address(m, 0);
        if (dir) pages_free_by_address(dir, 0);
        return nullptr;
    }
    space->top_table = dir;
    spinlock_irqsave_guard g(&page_dir_lock);
    dir[3] = kernel_page_dir()[3];
    for (int i = 0; i < 3; i++) pgd_slot_populate(space, &dir[i], mid[i]);
    return dir;
}

void page_dir_free(address_space_record*, u64* dir) {
    for (int i = 0; i < 3; i++) {
        u64 e = dir[i];
        if (!e) continue;
        dir[i] = 0;
        pages_free_by_address(phys_to_virt(uptr(e & pte_frame_mask)), 0);
    }
    pages_free_by_address(dir, 0);
}

int pte_update_access(region_record* r, uptr address, u64* entry, u64 value, bool write) {
    if (pte_read(entry) == value) return 0;
    if (write) {
        pte_store(entry, value);
        page_tlb_flush(r, address);
    }
    return 1;
}

int pte_accessed_test_clear(region_record*, uptr, u64* entry) {
    u32* lo = reinterpret_cast<u32*>(entry);
    return (__atomic_fetch_and(lo, ~u32(pte_accessed), __ATOMIC_SEQ_CST) & pte_accessed) != 0;
}

int pte_accessed_clear_flush(region_record* r, uptr address, u64* entry) {
    int was = pte_accessed_test_clear(r, address, entry);
    if (was) page_tlb_flush(r, address);
    return was;
}

u64 pte_clear_flush(region_record* r, uptr address, u64* entry) {
    u64 old = pte_take(entry);
    page_tlb_flush(r, address);
    return old;
}

void tlb_flush_local_all() {
#if KERN_IMAGE
    // Toggling global pages flushes everything, but only when they are on; otherwise a reload
    // of CR3 does (a CR4 write that changes nothing flushes nothing).
    u32 f = irq_save();
    u32 cr4 = cr4_read();
    if (cr4 & 0x80u) {
        cr4_write(cr4 & ~0x80u);
        cr4_write(cr4);
    } else {
        cr3_write(cr3_read());
    }
    irq_restore(f);
#else
    tlb_flush_all();
#endif
    if (this_cpu(tlb_state_mode) == tlb_mode_lazy) tlb_leave_lazy(this_cpu_id());
}

void tlb_leave_lazy(int cpu) {
    mm_assert(this_cpu(tlb_state_mode) != tlb_mode_active);
    if (address_space_record* s = this_cpu(tlb_state_active_space))
        __atomic_fetch_and(&s->cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
    // Forgotten, not kept: the space may be freed once no mask holds this CPU.
    this_cpu(tlb_state_active_space) = nullptr;
    cr3_write(u32(page_table_phys(kernel_page_dir())));
}

void tlb_flush_remote(const u32* cpu_mask, address_space_record* space, uptr address) {
    int cpu = this_cpu_id();
    tlb_flush_request* req = &tlb_requests[this_cpu(tlb_flush_slot)];
    u32 mask = *cpu_mask & cpu_online_word & ~(1u << cpu);
    if (!mask) return;
    req->space = space;
    req->address = address;
    __atomic_store_n(&req->cpu_mask, mask, __ATOMIC_RELEASE);
#if KERN_IMAGE
    apic_ops_ptr->ipi_to_mask(mask, tlb_flush_vector_base + this_cpu(tlb_flush_slot));
#endif
    while (__atomic_load_n(&req->cpu_mask, __ATOMIC_ACQUIRE) & 0xf) {
#if KERN_HOST
        tlb_flush_poll_host();  // a host CPU answers others while it waits
#endif
        cpu_relax();
    }
    req->space = nullptr;
    req->address = 0;
}

namespace {
void space_flush(address_space_record* space, uptr address) {
    preempt_add(preempt_unit);
    int cpu = this_cpu_id();
    if (this_cpu(tlb_state_active_space) == space && (space->cpu_mask & (1u << cpu))) {
        if (this_cpu(tlb_state_mode) == tlb_mode_active) {
            if (address == tlb_flush_everything)
                cr3_write(cr3_read());
            else
                tlb_flush_one(address);
        } else {
            tlb_leave_lazy(cpu);
        }
    }
    u32 others = __atomic_load_n(&space->cpu_mask, __ATOMIC_ACQUIRE) & ~(1u << cpu);
    if (others) tlb_flush_remote(&others, space, address);
    preempt_sub(preempt_unit);
    preempt_check_resched();
}
}  // namespace

void mm_tlb_flush(address_space_record* space) { space_flush(space, tlb_flush_everything); }

void tlb_flush_current() {
    task_record* t = current_task();
    address_space_record* space = t ? t->own_address_space : nullptr;
    if (!space) return;
    preempt_add(preempt_unit);
    cr3_write(cr3_read());
    u32 others = __atomic_load_n(&space->cpu_mask, __ATOMIC_ACQUIRE) & ~(1u << this_cpu_id());
    if (others) tlb_flush_remote(&others, space, tlb_flush_everything);
    preempt_sub(preempt_unit);
    preempt_check_resched();
}

void page_tlb_flush(region_record* r, uptr address) { space_flush(r->owner, address & ~uptr(0xfff)); }

namespace {
void tlb_flush_local_call(void*) { tlb_flush_local_all(); }
}  // namespace

void tlb_flush_all_cpus() { cross_call_all(tlb_flush_local_call, nullptr, true); }

#if KERN_IMAGE
namespace {
template <u32 Slot>
void tlb_flush_vector(register_frame*) {
    tlb_flush_serve(Slot);
}
}  // namespace

void tlb_flush_vectors_register() {
    for (int c = 0; c < max_cpus; c++) per_cpu(tlb_flush_slot, c) = u32(c);
    system_vector_set(tlb_flush_vector_base + 0, tlb_flush_vector<0>);
    system_vector_set(tlb_flush_vector_base + 1, tlb_flush_vector<1>);
    system_vector_set(tlb_flush_vector_base + 2, tlb_flush_vector<2>);
    system_vector_set(tlb_flush_vector_base + 3, tlb_flush_vector<3>);
}
#else
void tlb_flush_vectors_register() {
    for (int c = 0; c < max_cpus; c++) per_cpu(tlb_flush_slot, c) = u32(c);
}
#endif

void address_space_load(address_space_record* space) {
    int cpu = this_cpu_id();
    address_space_record* old = this_cpu(tlb_state_active_space);
    this_cpu(tlb_state_mode) = tlb_mode_active;
    this_cpu(tlb_state_active_space) = space;
    __atomic_fetch_or(&space->cpu_mask, 1u << cpu, __ATOMIC_SEQ_CST);
    cr3_write(u32(page_table_phys(space->top_table)));
    // The local descriptor table goes with the space, after the bit: a growth that misses the
    // bit has published its table before this reads it.
    ldt_load_if_stale(&space->ldt);
    if (old && old != space) __atomic_fetch_and(&old->cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
}

void address_space_switch(task_record*, task_record* next) {
    address_space_record* space = next->own_address_space;
    if (!space) {
        if (this_cpu(tlb_state_active_space) && this_cpu(tlb_state_mode) == tlb_mode_active)
            this_cpu(tlb_state_mode) = tlb_mode_lazy;
        return;
    }
    int cpu = this_cpu_id();
    if (this_cpu(tlb_state_active_space) != space || !(space->cpu_mask & (1u << cpu))) {
        address_space_load(space);
    } else {
        this_cpu(tlb_state_mode) = tlb_mode_active;
        ldt_load_if_stale(&space->ldt);
    }
}

}  // namespace kern
