// Page attributes of the kernel mapping. A change walks its range step by step under
// attr_change_lock: a 4 KB entry is rewritten; a 2 MB entry is kept when all 512 of its pages
// can carry the new bits (and the step covers it whole), else split into a table of 4 KB
// entries and the step redone. Some bits are never set where they would break the kernel
// (no-execute on its text, writable on its read-only data): those stay as they are.
#include "x86/paging/page_attr.h"

#include "base/hw.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "memory/space/high_map.h"
#include "memory/objects/kvirt_range.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "sched/work/cross_call.h"
#include "x86/interrupts/apic.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/memtype.h"
#include "x86/paging/page_table.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Callers' requests to change protection or caching all end in attr_change_set_clear, which packs
// them into an attr_change_request and lets attr_change_range_core walk the pages. The walk finds
// each entry with kernel_address_lookup, asks keep_large whether a 2 MB entry can stay, calls
// split_large if not, and repeats the change on the linear-window alias through alias_pass. The
// request carries the state between these steps: the position, the last frame and whether an entry
// was changed. Translations and cache lines are flushed once, after the walk. The caching setters
// without "raw" in their names also hold a memory-type reservation for as long as the special type
// lasts.
u32 direct_map_page_counts[4];
u32 lowmem_mapped_pfn_limit;
u8 pci_bios_in_use;
uptr attr_text_start, attr_text_end, attr_rodata_start, attr_rodata_end;

namespace {

spinlock attr_change_lock = SPINLOCK_INIT("attr_change_lock");
// Taken only while attr_change_lock is already held; taking them the other way round could
// deadlock.
spinlock page_dir_lock = SPINLOCK_INIT("page_dir_lock");

constexpr u64 large_frame_mask = 0x0000000fffe00000ull;

bool in_direct_map(uptr a) {
    return a >= kernel_linear_base && a - kernel_linear_base < uptr(lowmem_mapped_pfn_limit) * 4096;
}

// Bits a change may not set at this address and frame.
u64 fixed_protections(uptr address, u64 frame) {
    // Text is recognised by virtual address, read-only data and the BIOS area by frame. The frame
    // test therefore holds for every mapping of the read-only data, not just for its usual
    // address.
    u64 forbid = 0;
    if (pci_bios_in_use && frame >= 0xa0 && frame <= 0xff) forbid |= pte_nx;
    if (address >= attr_text_start && address < attr_text_end) forbid |= pte_nx;
    u64 ro_first = (attr_rodata_start - kernel_linear_base) >> 12, ro_end = (attr_rodata_end - kernel_linear_base) >> 12;
    if (attr_rodata_end > attr_rodata_start && frame >= ro_first && frame < ro_end) forbid |= pte_write;
    return forbid;
}

// Clear is applied before set, so a bit in both ends up set. Forbidden bits are removed last, even
// if the old entry had them.
u64 new_bits(u64 old, const attr_change_request* r, u64 forbid) {
    return pte_mask_prot(((old & ~r->clear) | r->set) & ~forbid);
}

// Stores v only if the entry still holds old; otherwise the entry is left alone and its current
// value returned.
u64 cas_store(u64* e, u64 old, u64 v) { return __sync_val_compare_and_swap(e, old, v); }

// 0: the large page carries the change (or needs none); 1: split it; negative: error.
int keep_large(attr_change_request* r, uptr address, u64* entry, u64 old, u32* step) {
    // The step is cut at the next 2 MB boundary, because one entry decides no more than that. An
    // address 1 MB into its large page leaves at most 256 pages.
    uptr next = (address + span_2m) & ~(span_2m - 1);
    u32 left = u32((next - address) >> 12);
    if (left < *step) *step = left;
    u64 first_frame = (old & large_frame_mask) >> 12;
    uptr first_address = address & ~(span_2m - 1);
    u64 frame = first_frame + ((address - first_address) >> 12);
    r->frame = u32(frame);
    u64 req = (old & ~r->clear) | r->set;
    u64 want = pte_mask_prot(req & ~fixed_protections(address, frame));
    // All 512 pages are tested, also those outside the step, since one entry gives them all the
    // same bits. A single page of kernel text inside is enough to force a split when no-execute is
    // being set.
    for (u32 i = 0; i < 512; i++)
        if (pte_mask_prot(req & ~fixed_protections(first_address + i * 4096, first_frame + i)) != want) return 1;
    // Nothing would change, so even a partial step passes without a split.
    if (want == old) return 0;
    // Rewriting in place is right only if the step starts on the boundary and covers all 512
    // pages; a shorter one would alter neighbours that were not asked for.
    if (address == first_address && *step == 512) {
        cas_store(entry, old, want);
        r->flags |= attr_flush_needed;
        return 0;
    }
    return 1;
}

// Entered and left with attr_change_lock held, on failure too. The lock is dropped for the
// allocation, so another processor may split the same page meanwhile; the entry is therefore
// looked up again before use.
int split_large(uptr address) {
    spinlock_release(&attr_change_lock);
    auto* table = static_cast<u64*>(pages_get_free_address(alloc_kernel, 0));
    spinlock_acquire(&attr_change_lock);
    if (!table) return -enomem;
    spinlock_acquire(&page_dir_lock);
    int level;
    u64* e = kernel_address_lookup(address, &level);
    u64 old = e ? pte_read(e) : 0;
    if (level == 2 && (old & pte_large)) {
        u64 frame = (old & large_frame_mask) >> 12;
        // The small entries inherit the flags below bit 12, less the large-page flag, and the top
        // twelve bits, which include no-execute.
        u64 bits = (old & 0xfffull & ~pte_large) | (old & 0xfff0000000000000ull);
        for (u32 i = 0; i < 512; i++) table[i] = pte_mask_prot(((frame + i) << 12) | bits);
        if (in_direct_map(address)) {
            direct_map_page_counts[2]--;
            direct_map_page_counts[1] += 512;
        }
        // The table is complete before it is linked in, so a walk meets either the old large page
        // or all 512 small entries.
        cas_store(e, old, page_table_phys(table) | (pte_supported_mask() & 0x63));
        // A null pointer marks the table as in use; if the page was no longer large, it is still
        // set and the table is freed below.
        table = nullptr;
#if KERN_IMAGE
        tlb_flush_local_all();
#endif
    }
    spinlock_release(&page_dir_lock);
    if (table) pages_free_by_address(table, 0);
    // Other processors may still hold the old 2 MB translation.
    tlb_flush_all_cpus();
    return 0;
}

int attr_change_range_core(attr_change_request* r, bool check_alias);

// Changes the linear-window mapping of the frames just handled, found from r->frame: frame 0x1234
// has its alias at kernel_linear_base + 0x1234000. Nothing is left to do if the address itself
// lies in that window or the frame is beyond it.
int alias_pass(attr_change_request* r, uptr address, u32 count) {
    if (r->frame >= lowmem_mapped_pfn_limit || in_direct_map(address)) return 0;
    if ((r->flags & attr_page_array) && page_is_high(r->pages[r->index])) return 0;
    uptr alias = kernel_linear_base + uptr(r->frame) * 4096;
    // The copy keeps the walk of the alias from moving the caller's position. Its array flags go
    // because the alias is one contiguous run.
    attr_change_request a = *r;
    a.address = &alias;
    a.page_count = count;
    a.flags &= ~(attr_address_array | attr_page_array);
    a.index = 0;
    int err = attr_change_range_core(&a, false);
    // Handed back even after an error, so that the caller still flushes what was changed.
    r->flags |= a.flags & attr_flush_needed;
    return err;
}

// Each round settles one step: a single page for arrays and 4 KB entries, up to 512 pages for a
// large entry. On an error the pages already done keep their new bits. With check_alias false, as
// alias_pass calls it, there is no further recursion and holes are skipped.
int attr_change_range_core(attr_change_request* r, bool check_alias) {
    while (r->page_count) {
        u32 step = (r->flags & (attr_address_array | attr_page_array)) ? 1 : r->page_count;
        spinlock_acquire(&attr_change_lock);
        uptr address;
        if (r->flags & attr_page_array) {
            page_record* p = r->pages[r->index];
            // High-memory pages are passed over, as they have no permanent linear mapping to
            // change.
            if (page_is_high(p)) {
                spinlock_release(&attr_change_lock);
                goto advance;
            }
            address = uptr(page_address(p));
        } else if (r->flags & attr_address_array) {
            address = r->address[r->index];
        } else {
            address = *r->address;
        }
        // Runs again after a split, this time finding the new 4 KB entry.
        for (;;) {
            int level;
            u64* e = kernel_address_lookup(address, &level);
            u64 old = e ? pte_read(e) : 0;
            if (!e || !old) {
                if (!check_alias) break;  // nothing mapped: the whole step counts
                // A hole in the linear window is tolerated and counts as one page; anywhere else a
                // missing mapping is an error.
                if (in_direct_map(address)) {
                    r->frame = u32((address - kernel_linear_base) >> 12);
                    step = 1;
                    break;
                }
                spinlock_release(&attr_change_lock);
                log_printf(KERN_WARNING "page attributes: %#x is not mapped\n", unsigned(address));
                return -efault;
            }
            if (level == 1) {
                u64 frame = pte_frame(old);
                u64 bits = new_bits(old & ~pte_frame_mask, r, fixed_protections(address, frame));
                u64 nv = (old & pte_frame_mask) | bits;
                // An entry that already has the wanted bits leaves the flush flag alone, so a
                // request that changes nothing costs no flush.
                if (nv != old) {
                    cas_store(e, old, nv);
                    r->flags |= attr_flush_needed;
                }
                step = 1;
                r->frame = u32(frame);
                break;
            }
            if (level == 3) {
                spinlock_release(&attr_change_lock);
                return -einval;
            }
            int k = 1;
            if (!r->force_split) {
                spinlock_acquire(&page_dir_lock);
                int level2;
                u64* e2 = kernel_address_lookup(address, &level2);
                // If the entry moved or changed since the first lookup, keep_large must not judge
                // the stale value. The answer 1 leads to split_large, which looks afresh.
                k = (e2 == e && pte_read(e2) == old) ? keep_large(r, address, e, old, &step) : 1;
                spinlock_release(&page_dir_lock);
            }
            if (k == 0) break;
            int err = split_large(address);
            if (err) {
                spinlock_release(&attr_change_lock);
                return err;
            }
        }
        spinlock_release(&attr_change_lock);
        // The lock has to be released first, because alias_pass re-enters this function, which
        // takes it again.
        if (check_alias) {
            int err = alias_pass(r, address, step);
            if (err) return err;
        }
    advance:
        // A longer step would wrap the unsigned page count and keep the loop running.
        mm_assert(step <= r->page_count);
        r->page_count -= step;
        if (r->flags & (attr_address_array | attr_page_array))
            r->index++;
        else
            *r->address += uptr(step) * 4096;
    }
    return 0;
}

// The argument is a flag in pointer form: non-null also writes back and invalidates the caches.
void flush_all_call(void* wbinvd) {
#if KERN_IMAGE
    tlb_flush_local_all();
    if (wbinvd) asm volatile("wbinvd" ::: "memory");
#else
    (void)wbinvd;
#endif
}

void line_flush(uptr address, u32 size) {
#if KERN_IMAGE
    u32 line = 64;
    asm volatile("mfence" ::: "memory");
    for (uptr a = address; a < address + size; a += line) asm volatile("clflush (%0)" ::"r"(a) : "memory");
    // Reaches the last line when the start is not line-aligned: for 64 bytes at 0x1020 the loop
    // flushes only the line at 0x1000, and 0x105f lies in the next.
    asm volatile("clflush (%0)" ::"r"(address + size - 1) : "memory");
    asm volatile("mfence" ::: "memory");
#else
    (void)address;
    (void)size;
#endif
}

// Checked before line_flush, since clflush faults on an address that is not mapped.
bool page_present(uptr a) {
    int level;
    u64* e = kernel_address_lookup(a, &level);
    return e && (pte_read(e) & pte_present);
}

}  // namespace

// Callers must test the pointer to learn that nothing is mapped, because the level is then 0 or 3.
// An address 0x601000 above kernel_linear_base uses middle entry 3.
u64* kernel_address_lookup(uptr address, int* level) {
    *level = 0;
    // The kernel gigabyte's middle table is shared by every address space.
    if (address < kernel_linear_base) return nullptr;
    *level = 3;
    u64* m = &kernel_middle_table()[(address - kernel_linear_base) >> 21];
    u64 me = pte_read(m);
    if (!u32(me)) return nullptr;
    *level = 2;
    // A non-zero entry with none of these flags is returned as it stands, not followed as if it
    // pointed to a table.
    if ((me & pte_large) || !(me & (pte_present | pte_large | pte_global))) return m;
    *level = 1;
    return &table_of(me)[(address >> 12) & 511];
}

// Returns 0 or the walk's error, and flushes in both cases if an entry was changed. Unaligned
// addresses are rounded down in the caller's own storage.
int attr_change_set_clear(uptr* address, u32 count, u64 set, u64 clear, bool force_split, u32 array_flags,
                          page_record** pages) {
    if (set & pte_present) set &= pte_supported_mask();
    if (clear & pte_present) clear &= pte_supported_mask();
    if (!set && !clear && !force_split) return 0;
    if (array_flags & attr_address_array) {
        for (u32 i = 0; i < count; i++)
            if (address[i] & 0xfff) {
                KERN_WARN_ONCE_IF_FMT(true, "page attributes: unaligned address %#x\n", unsigned(address[i]));
                address[i] &= ~uptr(0xfff);
            }
    } else if (!(array_flags & attr_page_array) && (*address & 0xfff)) {
        KERN_WARN_ONCE_IF_FMT(true, "page attributes: unaligned address %#x\n", unsigned(*address));
        *address &= ~uptr(0xfff);
    }
    // Saved now because the walk advances *address, and the line flush at the end needs the
    // beginning.
    uptr start = (array_flags & (attr_address_array | attr_page_array)) ? 0 : *address;
    high_map_flush_unused();
    kvirt_flush_lazy_aliases();
    attr_change_request r = {address, set, clear, count, array_flags, 0, u8(force_split), 0, pages};
    // A change of no-execute alone leaves the alias as it is, and so does a pure split, where set
    // and clear are both 0.
    bool check_alias = ((set | clear) & ~pte_nx) != 0;
    int ret = attr_change_range_core(&r, check_alias);
    if (!(r.flags & attr_flush_needed)) return ret;
    // Only bits being set count. A return to write-back passes set as 0 and so flushes
    // translations but no cache lines.
    bool cache = set & 0x1098;
    bool clflush = boot_cpu_feature_edx & (1u << 19);
    if (ret || !clflush) {
        cross_call_all(flush_all_call, reinterpret_cast<void*>(uptr(cache)), true);
        return ret;
    }
    if (array_flags & (attr_address_array | attr_page_array)) {
        // From 1024 pages (4 MB) on, the whole cache is written back instead of flushing line by
        // line.
        bool wb = cache && count >= 1024;
        cross_call_all(flush_all_call, reinterpret_cast<void*>(uptr(wb)), true);
        if (!wb && cache)
            for (u32 i = 0; i < count; i++) {
                uptr a = (array_flags & attr_page_array) ? uptr(page_address(pages[i])) : address[i];
                if ((array_flags & attr_page_array) && page_is_high(pages[i])) continue;
                if (page_present(a)) line_flush(a, 4096);
            }
        return ret;
    }
    // Translations go first, so that no processor refills the lines through the old caching type
    // after they are flushed.
    tlb_flush_all_cpus();
    if (cache)
        for (u32 i = 0; i < count; i++)
            if (page_present(start + i * 4096)) line_flush(start + i * 4096, 4096);
    return ret;
}

namespace {

bool has_nx() { return pte_supported_mask_hi & 0x80000000u; }
// Takes the address by value, so the walk's advance stays in this copy.
int change(uptr address, u32 count, u64 set, u64 clear) {
    return attr_change_set_clear(&address, count, set, clear, false, 0, nullptr);
}
uptr addr_of(page_record* page) { return uptr(page_address(page)); }

}  // namespace

// Without no-execute support there is no bit to change, and the call succeeds at once.
int memory_set_executable(uptr a, u32 n) { return has_nx() ? change(a, n, 0, pte_nx) : 0; }
int memory_set_no_execute(uptr a, u32 n) { return has_nx() ? change(a, n, pte_nx, 0) : 0; }
int memory_set_writable(uptr a, u32 n) { return change(a, n, pte_write, 0); }
int memory_set_readonly(uptr a, u32 n) { return change(a, n, 0, pte_write); }
// Clears just the present bit; the frame stays in the entry.
int memory_set_not_present(uptr a, u32 n) { return change(a, n, 0, pte_present); }
int memory_split_to_4k(uptr a, u32 n) { return attr_change_set_clear(&a, n, 0, 0, true, 0, nullptr); }
int memory_attr_uncached_raw(uptr a, u32 n) { return change(a, n, pte_pcd, 0); }
namespace {
// Holds only for linear-window addresses, which the setters that reserve or free a memory type
// therefore require.
u64 phys_of(uptr a) { return u64(a - kernel_linear_base); }
// The reservation first, so that no other mapping of the range can disagree with the change.
int reserved_change(uptr a, u32 n, u32 type, int (*raw)(uptr, u32)) {
    u64 p = phys_of(a);
    int r = memtype_reserve(p, p + u64(n) * 4096, type, nullptr);
    if (r) return r;
    // If the change fails, the reservation is given back; after a success it stays until the range
    // returns to write-back.
    r = raw(a, n);
    if (r) memtype_free(p, p + u64(n) * 4096);
    return r;
}
}  // namespace

int memory_set_uncached(uptr a, u32 n) { return reserved_change(a, n, memtype_uncached_minus, memory_attr_uncached_raw); }
// Two passes: PCD alone gives uncached-minus, then PWT is set and PCD cleared, since 0x18 &
// ~pte_pwt leaves 0x10.
int memory_attr_write_combining_raw(uptr a, u32 n) {
    int r = change(a, n, pte_pcd, 0);
    return r ? r : change(a, n, pte_pwt, 0x18 & ~pte_pwt);
}
int memory_attr_write_back_raw(uptr a, u32 n) { return change(a, n, 0, 0x18); }
int memory_set_write_back(uptr a, u32 n) {
    int r = memory_attr_write_back_raw(a, n);
    // Freed only once the mapping is write-back again; if the change fails, the reservation stays.
    if (!r) memtype_free(phys_of(a), phys_of(a) + u64(n) * 4096);
    return r;
}
int pages_set_executable(page_record* p, u32 n) { return memory_set_executable(addr_of(p), n); }
int pages_set_no_execute(page_record* p, u32 n) { return memory_set_no_execute(addr_of(p), n); }
int pages_set_writable(page_record* p, u32 n) { return memory_set_writable(addr_of(p), n); }
int pages_set_readonly(page_record* p, u32 n) { return memory_set_readonly(addr_of(p), n); }
int pages_set_uncached(page_record* p, u32 n) { return memory_set_uncached(addr_of(p), n); }
int pages_set_write_back(page_record* p, u32 n) { return memory_set_write_back(addr_of(p), n); }
// Without the attribute table write-combining is not to be had: uncached instead.
int memory_set_write_combining(uptr a, u32 n) {
    if (!pat_active) return memory_set_uncached(a, n);
    return reserved_change(a, n, memtype_write_combining, memory_attr_write_combining_raw);
}

namespace {

// Uncached-minus first; write-combining then turns it into the write-combining encoding.
// The physical page of element i; false for a high-memory page (it has no reservation here).
bool element_phys(uptr* addresses, page_record** pages, u32 i, u64* p) {
    if (pages) {
        if (page_is_high(pages[i])) return false;
        *p = phys_of(addr_of(pages[i]));
    } else {
        *p = phys_of(addresses[i] & ~uptr(4095));
    }
    return true;
}

// Here n is the number of elements already reserved, which may be less than the array's length.
void release_elements(uptr* addresses, page_record** pages, u32 n) {
    u64 p;
    for (u32 i = 0; i < n; i++)
        if (element_phys(addresses, pages, i, &p)) memtype_free(p, p + 4096);
}

int array_set_type(uptr* addresses, page_record** pages, u32 n, int type) {
    u32 form = pages ? attr_page_array : attr_address_array;
    u64 p;
    for (u32 i = 0; i < n; i++) {
        int r = element_phys(addresses, pages, i, &p) ? memtype_reserve(p, p + 4096, u32(type), nullptr) : 0;
        if (r) {
            // Element i failed, so only elements 0 to i - 1 are released.
            release_elements(addresses, pages, i);
            return pages ? -22 : r;
        }
    }
    int r = attr_change_set_clear(addresses, n, pte_pcd, 0, false, form, pages);
    if (!r && type == 8) r = attr_change_set_clear(addresses, n, pte_pwt, 0x18 & ~pte_pwt, false, form, pages);
    // By now each low-memory element holds a reservation, so all n are given up.
    if (r) release_elements(addresses, pages, n);
    return r;
}

}  // namespace

int address_array_set_type(uptr* addresses, u32 n, int type) { return array_set_type(addresses, nullptr, n, type); }
int address_array_set_uncached(uptr* addresses, u32 n) { return address_array_set_type(addresses, n, 0x10); }
int address_array_set_write_combining(uptr* addresses, u32 n) { return address_array_set_type(addresses, n, 8); }
int address_array_set_write_back(uptr* addresses, u32 n) {
    int r = attr_change_set_clear(addresses, n, 0, 0x18, false, attr_address_array, nullptr);
    if (!r) release_elements(addresses, nullptr, n);
    return r;
}
int page_array_set_type(page_record** pages, u32 n, int type) { return array_set_type(nullptr, pages, n, type); }
int page_array_set_uncached(page_record** pages, u32 n) { return page_array_set_type(pages, n, 0x10); }
int page_array_set_write_combining(page_record** pages, u32 n) { return page_array_set_type(pages, n, 8); }
int page_array_set_write_back(page_record** pages, u32 n) {
    // The null address array is never read, because the page-array flag selects pages instead.
    int r = attr_change_set_clear(nullptr, n, 0, 0x18, false, attr_page_array, pages);
    if (!r) release_elements(nullptr, pages, n);
    return r;
}
// Works through the raw setters, so no reservation is made or freed here. Types other than 0 and 8
// become uncached.
int direct_map_set_type(uptr address, u32 size, int type) {
    u32 n = size / 4096;
    if (type == 0) return memory_attr_write_back_raw(address, n);
    if (type == 8) return memory_attr_write_combining_raw(address, n);
    return memory_attr_uncached_raw(address, n);
}

}  // namespace kern

namespace kern {

// The two lines the memory-information text ends with: how much of the linear window is
// mapped by 4 KB entries and how much by 2 MB entries (splits move memory from one to the
// other). Sizes only, nothing that locates the kernel.
int direct_map_summary_show(text_iterator* it) {
    // A split takes one 2 MB entry (2048 kB) off the second line and adds 512 * 4 = 2048 kB to
    // this one, so the sum stays the same.
    text_printf(it, "Linear map in 4 KB pages: %8lu kB\n", static_cast<unsigned long>(direct_map_page_counts[1]) * 4);
    return text_printf(it, "Linear map in 2 MB pages: %8lu kB\n", static_cast<unsigned long>(direct_map_page_counts[2]) * 2048);
}

}  // namespace kern
