// Kernel virtual areas. An allocated area is reserved unlisted, gets its pages and mapping,
// and only then enters the list, so readers of the list never meet an area without pages:
//
//   reserve (0x22) -> page array -> pages, one at a time -> map -> listed
//   remove: unlisted -> entries cleared -> range released lazily -> record freed by the caller
#include "memory/objects/kvirt_area.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/rwlock.h"
#include "memory/space/address_space.h"
#include "memory/space/commit.h"
#include "memory/objects/leak_detector.h"
#include "memory/objects/listing_access.h"
#include "memory/space/mm_assert.h"
#include "memory/space/pagetable.h"
#include "memory/space/raw_frames.h"
#include "memory/space/rmap.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/page_table.h"
#include "x86/entry/traps.h"

namespace kern {

// Reserves, fills, lists and releases areas of kernel address space. A reservation pairs an area
// record with a range from kvirt_area_find that is one guard page longer than asked; the
// allocation path then adds single pages, maps them and lists the area, while kvirt_map_pages maps
// pages its caller keeps. Release goes through kvirt_area_remove, which cuts the range, list and
// page tables loose before pages or record are freed. kvirt_list_head is sorted by address under
// kvirt_list_lock, and both the byte walk and the listing depend on it.
kernel_virtual_area_record* kvirt_list_head;
rwlock kvirt_list_lock = RWLOCK_INIT("kvirt_list_lock");

namespace {

// Keeps only these bits of the caller's flags when the area record and the page array are
// allocated; the data pages get the flags unmasked.
constexpr allocation_flags reclaim_mask = 0x11ef0;

// Adds up the zones while the total is still zero. The result is the bound that turns away
// requests larger than memory.
u32 ram_pages() {
    if (ram_pages_total) return ram_pages_total;
    u32 n = 0;
    for (const zone_record& z : memory_node.zones) n += z.present_pages;
    return n;
}

// p points at the link to change, so removing the head needs no special case. An area that is not
// on the list leaves it untouched.
void list_unlink_area(kernel_virtual_area_record* area) {
    rwlock_write_acquire(&kvirt_list_lock);
    for (kernel_virtual_area_record** p = &kvirt_list_head; *p; p = &(*p)->next) {
        if (*p == area) {
            *p = area->next;
            break;
        }
    }
    rwlock_write_release(&kvirt_list_lock);
}

}  // namespace

kernel_virtual_area_record* kvirt_area_reserve_range(uptr size, uptr alignment, u32 flags, uptr span_start,
                                                     uptr span_end, allocation_flags aflags, const void* caller) {
    mm_assert(!in_interrupt());
    // I/O remaps replace the caller's alignment with one taken from the size, held between 4 KiB
    // and 512 KiB. For size 0x5000, bit_length gives 15 and the area is aligned to 32 KiB.
    if (flags & kvirt_area_io_remap) {
        u32 b = bit_length(u32(size));
        if (b < 12) b = 12;
        if (b > 19) b = 19;
        alignment = uptr(1) << b;
    }
    // Rounds up to whole pages. With 32-bit addresses a size above 0xfffff000 wraps to 0 here, and
    // the next test rejects it together with a real 0.
    size = (size + 4095) & ~uptr(4095);
    if (!size || size > kvirt_range_end()) return nullptr;
    auto* area = static_cast<kernel_virtual_area_record*>(
        sized_alloc(sizeof(kernel_virtual_area_record), (aflags & reclaim_mask) | alloc_zero));
    if (!area) return nullptr;
    // The extra 4096 bytes become the guard page, which kvirt_area_map_pages leaves without an
    // entry. Failure comes back as an error pointer, not as null.
    kvirt_range_record* r = kvirt_area_find(size + 4096, alignment, span_start, span_end, aflags);
    if (is_err(r)) {
        object_free(area);
        return nullptr;
    }
    area->flags = flags;
    area->address = r->start;
    area->size = u32(r->end - r->start);
    area->caller = caller;
    r->owner = area;
    // Set once owner is in place, because lookups follow owner only when they see this flag.
    __atomic_fetch_or(&r->flags, kvirt_owned_flag, __ATOMIC_RELEASE);
    if (!(flags & kvirt_area_unlisted)) kvirt_list_insert(area);
    return area;
}

kernel_virtual_area_record* kvirt_area_reserve_in(uptr size, u32 flags, uptr span_start, uptr span_end,
                                                  const void* caller) {
    return kvirt_area_reserve_range(size, 1, flags, span_start, span_end, alloc_kernel, caller);
}

// The return address is taken here, since in a helper it would name this code as the area's
// caller.
kernel_virtual_area_record* kvirt_area_get_in(uptr size, u32 flags, uptr span_start, uptr span_end) {
    return kvirt_area_reserve_in(size, flags, span_start, span_end, __builtin_return_address(0));
}

kernel_virtual_area_record* kvirt_area_reserve(uptr size, u32 flags, const void* caller) {
    return kvirt_area_reserve_range(size, 1, flags, kvirt_range_start(), kvirt_range_end(), alloc_kernel, caller);
}

kernel_virtual_area_record* kvirt_area_get(uptr size, u32 flags) {
    return kvirt_area_reserve(size, flags, __builtin_return_address(0));
}

// Clears the unlisted mark, which kvirt_area_remove reads to decide whether there is a list entry
// to take out. Insertion keeps ascending address order, which walk needs to tell holes from areas.
void kvirt_list_insert(kernel_virtual_area_record* area) {
    area->flags &= ~kvirt_area_unlisted;
    rwlock_write_acquire(&kvirt_list_lock);
    kernel_virtual_area_record** p = &kvirt_list_head;
    while (*p && (*p)->address < area->address) p = &(*p)->next;
    area->next = *p;
    *p = area;
    rwlock_write_release(&kvirt_list_lock);
}

// Finds an area only by its exact start, since kvirt_range_lookup refuses addresses inside a
// range. Ranges without an area, such as those behind kvirt_map_ram, give null.
kernel_virtual_area_record* kvirt_area_lookup(const void* address) {
    kvirt_range_record* r = kvirt_range_lookup(uptr(address));
    return r && (r->flags & kvirt_owned_flag) ? r->owner : nullptr;
}

// Detaches the area and hands its record to the caller, who must free it; the pages are left
// alone. A second call while the range awaits its purge finds the owned flag clear and returns
// null.
kernel_virtual_area_record* kvirt_area_remove(const void* address) {
    kvirt_range_record* r = kvirt_range_lookup(uptr(address));
    if (!r || !(r->flags & kvirt_owned_flag)) return nullptr;
    kernel_virtual_area_record* area = r->owner;
    // The range outlives the area until the purge: it must no longer lead to the record.
    __atomic_fetch_and(&r->flags, ~kvirt_owned_flag, __ATOMIC_RELEASE);
    r->owner = nullptr;
    // Unlinking takes the write lock, so it waits for any walk in progress before the entries are
    // cleared.
    if (!(area->flags & kvirt_area_unlisted)) list_unlink_area(area);
    kvirt_unmap_range(r->start, r->end);
    // From here on a purge may release the range at any time, so r must not be used again.
    kvirt_range_free_lazy(r);
    // Drops the guard page: an area reserved for 0x3000 bytes had size 0x4000 and now says 0x3000.
    area->size -= 4096;
    return area;
}

// Gives up only the address range and the record, so any pages mapped there stay with their owner.
void kvirt_area_free(kernel_virtual_area_record* area) {
    kernel_virtual_area_record* got = kvirt_area_remove(reinterpret_cast<void*>(area->address));
    mm_assert(got == area);
    object_free(area);
}

// Maps everything but the guard page and moves the caller's cursor past the pages used. On failure
// the cursor stays put, and entries already written remain until the area is removed.
int kvirt_area_map_pages(kernel_virtual_area_record* area, u64 protection, page_record*** pages) {
    int n = kvirt_map_range(area->address, area->address + area->size - 4096, protection, *pages);
    if (n < 0) return n;
    *pages += n;
    return 0;
}

namespace {

void* kvirt_alloc_pages_into(kernel_virtual_area_record* area, allocation_flags flags, u64 protection, int node,
                             uptr asked) {
    // The guard page gets no backing page: an area of 0x6000 bytes yields 5 pages and, with 4-byte
    // pointers, a 20-byte array.
    u32 count = (area->size - 4096) / 4096;
    u32 array_bytes = count * u32(sizeof(page_record*));
    allocation_flags nested = (flags & reclaim_mask) | alloc_zero;
    page_record** pages;
    if (array_bytes <= 4096) {
        pages = static_cast<page_record**>(sized_alloc(array_bytes, nested));
    } else {
        // An array beyond one page, meaning more than 1024 data pages, comes from this same
        // allocator. The recursion ends because each nested array is about 1024 times smaller than
        // what it describes.
        pages = static_cast<page_record**>(kvirt_alloc_node(array_bytes, 1, nested | alloc_highmem, kvirt_kernel_prot,
                                                            node, area->caller));
        area->flags |= kvirt_area_array_in_kvirt;
    }
    area->pages = pages;
    if (!pages) {
        // No page is held yet, so only the reservation and its record have to be undone.
        kvirt_area_remove(reinterpret_cast<void*>(area->address));
        object_free(area);
        return nullptr;
    }
    area->page_count = count;
    for (u32 i = 0; i < count; i++) {
        // Pages are taken one by one, so the result is contiguous in virtual addresses only.
        page_record* p = pages_alloc(flags | alloc_no_warn, 0);
        if (!p) {
            // Cut down to the pages really obtained, since kvirt_release frees exactly page_count
            // of them and asserts that each is non-null.
            area->page_count = i;
            goto late_failure;
        }
        pages[i] = p;
    }
    {
        // Mapping advances this copy, while area->pages keeps pointing at the first slot.
        page_record** cursor = pages;
        if (kvirt_area_map_pages(area, protection, &cursor)) goto late_failure;
    }
    kvirt_list_insert(area);
    leak_detector_alloc(reinterpret_cast<void*>(area->address), asked, 3, flags);
    return reinterpret_cast<void*>(area->address);
late_failure:
    // Reported first because the message reads the area, which kvirt_free then destroys.
    alloc_failure_report(flags, 0, "kvirt_alloc: allocation failed: %u of %u bytes", area->page_count * 4096,
                         area->size);
    kvirt_free(reinterpret_cast<void*>(area->address));
    return nullptr;
}

}  // namespace

void* kvirt_alloc_range(uptr size, uptr alignment, uptr span_start, uptr span_end, allocation_flags flags,
                        u64 protection, int node, const void* caller) {
    uptr asked = size;
    size = (size + 4095) & ~uptr(4095);
    kernel_virtual_area_record* area = nullptr;
    // Zero sizes, sizes that wrapped to zero and requests for more pages than the machine has end
    // in the failure report without reserving anything.
    if (size && (size >> 12) <= ram_pages())
        area = kvirt_area_reserve_range(size, alignment, kvirt_area_allocated | kvirt_area_unlisted, span_start,
                                        span_end, flags, caller);
    if (!area) {
        alloc_failure_report(flags, 0, "kvirt_alloc: allocation failed: %u bytes", unsigned(asked));
        return nullptr;
    }
    return kvirt_alloc_pages_into(area, flags, protection, node, asked);
}

void* kvirt_alloc_node(uptr size, uptr alignment, allocation_flags flags, u64 protection, int node,
                       const void* caller) {
    return kvirt_alloc_range(size, alignment, kvirt_range_start(), kvirt_range_end(), flags, protection, node, caller);
}

// Generates whole functions, so that the return address in each one is that of its own caller.
#define KVIRT_ENTRY(name, flags, prot, node)                                                   \
    void* name(uptr size) {                                                                    \
        return kvirt_alloc_node(size, 1, flags, prot, node, __builtin_return_address(0));      \
    }
KVIRT_ENTRY(kvirt_alloc, alloc_kernel_high, kvirt_kernel_prot, -1)
KVIRT_ENTRY(kvirt_alloc_zeroed, alloc_kernel_high | alloc_zero, kvirt_kernel_prot, -1)
KVIRT_ENTRY(kvirt_alloc_low, alloc_kernel, kvirt_kernel_prot, -1)
KVIRT_ENTRY(kvirt_alloc_executable, alloc_kernel_high, kvirt_kernel_exec_prot, -1)
#undef KVIRT_ENTRY

void* kvirt_alloc_on_node(uptr size, int node) {
    return kvirt_alloc_node(size, 1, alloc_kernel_high, kvirt_kernel_prot, node, __builtin_return_address(0));
}
void* kvirt_alloc_zeroed_on_node(uptr size, int node) {
    return kvirt_alloc_node(size, 1, alloc_kernel_high | alloc_zero, kvirt_kernel_prot, node,
                            __builtin_return_address(0));
}

namespace {
// Marks the area as one that kvirt_map_to_user accepts. A null from a failed allocation passes
// straight through.
void* user_area(void* p) {
    if (p) {
        kernel_virtual_area_record* a = kvirt_area_lookup(p);
        if (a) a->flags |= kvirt_area_user;
    }
    return p;
}
}  // namespace

// Zeroed, because the pages can end up mapped in user space and would otherwise show what they
// held before.
void* kvirt_alloc_user(uptr size) {
    return user_area(kvirt_alloc_node(size, 4096, alloc_kernel_high | alloc_zero, kvirt_kernel_prot, -1,
                                      __builtin_return_address(0)));
}
void* kvirt_alloc_low_user(uptr size) {
    return user_area(
        kvirt_alloc_node(size, 1, alloc_kernel | alloc_zero, kvirt_kernel_prot, -1, __builtin_return_address(0)));
}
void* kvirt_alloc_with_protection(uptr size, allocation_flags flags, u64 protection) {
    return kvirt_alloc_node(size, 1, flags, protection, -1, __builtin_return_address(0));
}

// Common end of kvirt_free and kvirt_unmap. A null address is accepted silently, while an
// unaligned or unknown one is logged and ignored.
void kvirt_release(const void* address, bool free_pages) {
    if (!address) return;
    if (uptr(address) & 0xfff) {
        log_printf(KERN_WARNING "kvirt_release: bad address %p\n", address);
        return;
    }
    // The entries are cleared before any page goes back to the allocator.
    kernel_virtual_area_record* area = kvirt_area_remove(address);
    if (!area) {
        log_printf(KERN_WARNING "kvirt_release: no area at %p\n", address);
        return;
    }
    // Without free_pages neither pages nor array are touched, as they belong to whoever mapped
    // them.
    if (free_pages) {
        for (u32 i = 0; i < area->page_count; i++) {
            mm_assert(area->pages[i]);
            pages_free_block(area->pages[i], 0);
        }
        // The flag set at allocation picks the matching free; a kvirt array comes back through
        // this same function.
        if (area->flags & kvirt_area_array_in_kvirt)
            kvirt_free(area->pages);
        else
            object_free(area->pages);
    }
    object_free(area);
}

void kvirt_free(const void* address) {
    mm_assert(!in_interrupt());
    // The leak detector forgets the block before its address can be handed out again.
    leak_detector_free(address);
    kvirt_release(address, true);
}

void kvirt_unmap(const void* address) {
    mm_assert(!in_interrupt());
    kvirt_release(address, false);
}

// The pages stay the caller's: area->pages and page_count remain zero, and kvirt_unmap is the
// matching release. A count of 0 fails in the reservation.
void* kvirt_map_pages(page_record** pages, u32 count, u32 flags, u64 protection) {
    if (count > ram_pages()) return nullptr;
    kernel_virtual_area_record* area = kvirt_area_reserve(uptr(count) * 4096, flags, __builtin_return_address(0));
    if (!area) return nullptr;
    page_record** cursor = pages;
    if (kvirt_area_map_pages(area, protection, &cursor)) {
        kvirt_unmap(reinterpret_cast<void*>(area->address));
        return nullptr;
    }
    return reinterpret_cast<void*>(area->address);
}

namespace {
// Each last-level entry's address into the next slot of the caller's array, when it gave one.
int kvirt_pte_record(u64* entry, page_record*, uptr, void* data) {
    if (auto** next = static_cast<u64***>(data)) *(*next)++ = entry;
    return 0;
}
}  // namespace

// Reserves an area whose entries are filled in later. When entries is given it needs one slot per
// page: a size of 0x2800 rounds to 0x3000 and fills 3. The I/O remap flag keeps walk from reading
// through the area.
kernel_virtual_area_record* kvirt_area_alloc_ptes(uptr size, u64** entries) {
    kernel_virtual_area_record* area = kvirt_area_reserve(size, kvirt_area_io_remap, __builtin_return_address(0));
    if (!area) return nullptr;
    // Make the last-level tables now, so later entry writes need no allocation.
    u64** next = entries;
    // The callback gets the address of next so that it can advance it. With null entries the
    // tables are still built and nothing is recorded.
    if (pagetable_range_apply(nullptr, area->address, (size + 4095) & ~uptr(4095), kvirt_pte_record,
                              entries ? &next : nullptr)) {
        kvirt_area_free(area);
        return nullptr;
    }
    return area;
}

// The address must be the exact start of an area flagged kvirt_area_user, and offset plus region
// length must fit without the guard page: with 4 usable pages, a 2-page region may start at offset
// 2 but not 3. If a later page fails, those already mapped stay and rf_reserved is not set.
int kvirt_map_to_user(region_record* region, void* address, u32 page_offset) {
    uptr a = uptr(address);
    if (a & 0xfff) return -einval;
    kernel_virtual_area_record* area = kvirt_area_lookup(address);
    if (!area || !(area->flags & kvirt_area_user)) return -einval;
    // In 64 bits: the offset comes from a user mapping and may be anything.
    if (u64(region->end - region->start) + u64(page_offset) * 4096 > u64(area->size) - 4096) return -einval;
    address_space_record* space = region->owner;
    for (uptr u = region->start, k = a + uptr(page_offset) * 4096; u < region->end; u += 4096, k += 4096) {
        page_record* p = kvirt_to_page(reinterpret_cast<void*>(k));
        if (!p) return -efault;
        // On success the table lock is held, so each way out of the rest of the turn releases it.
        u64* pte = pagetable_locked_entry(space, u);
        if (!pte) return -enomem;
        if (pte_read(pte)) {
            spinlock_release(&space->table_lock);
            return -ebusy;
        }
        // The user mapping gets its own reference before the entry appears, so freeing the kernel
        // area later does not take the page away.
        page_ref_get(p);
        __atomic_fetch_add(&space->resident[resident_file], 1, __ATOMIC_RELAXED);
        file_rmap_add(p);
        pte_store(pte, pte_make(page_to_pfn(p), pte_mask_prot(region->protection)));
        spinlock_release(&space->table_lock);
    }
    region->flags |= rf_reserved;
    return 0;
}

// Byte access. The walk holds the list's read lock and maps pages only with temporary atomic
// mappings, so it never sleeps under it.

namespace {

// Copies through the page mapped at `a` (no page: zeros on read, nothing on write).
void page_piece(char* buf, uptr a, u32 n, bool write) {
    // The caller keeps the n bytes inside one page, because only that page gets mapped.
    page_record* p = kvirt_to_page(reinterpret_cast<void*>(a));
    if (!p) {
        if (!write) memset(buf, 0, n);
        return;
    }
    char* m = static_cast<char*>(temp_map_atomic(p));
    if (write)
        memcpy(m + (a & 0xfff), buf, n);
    else
        memcpy(buf, m + (a & 0xfff), n);
    temp_map_atomic_release(m);
}

// Copies across areas and the holes between them. Reads put zeros where nothing is mapped; writes
// skip those bytes but still count them.
u32 walk(char* buf, uptr addr, u32 count, bool write) {
    u32 given = count;
    // Stops at the top of the address space: for addr 0xfffff000 and count 0x2000 the sum wraps,
    // and count becomes 0x1000.
    if (addr + count < addr) count = u32(-addr);
    u32 left = count;
    char* b = buf;
    bool stored = false, reached = false;
    rwlock_read_acquire(&kvirt_list_lock);
    for (kernel_virtual_area_record* area = kvirt_list_head; area && left; area = area->next) {
        // Leaves out the guard page, which is then treated like a hole.
        uptr aend = area->address + area->size - 4096;
        if (aend <= addr) continue;
        if (addr < area->address) {
            // The part before this area: a read of 0x3000 bytes starting 0x1000 below it gets
            // 0x1000 zeros first. If the hole uses up the request, the area does not count as
            // reached.
            u32 gap = area->address - addr < left ? u32(area->address - addr) : left;
            if (!write) memset(b, 0, gap);
            b += gap;
            addr += gap;
            left -= gap;
            if (!left) break;
        }
        u32 n = aend - addr < left ? u32(aend - addr) : left;
        // Device memory is not touched, since even reading a register can have side effects. Such
        // an area counts as met for reads but not for writes.
        if (area->flags & kvirt_area_io_remap) {
            if (!write) memset(b, 0, n);
        } else {
            reached = true;
            for (u32 done = 0; done < n;) {
                // Cuts at page boundaries: from page offset 0xf00 the first piece is at most 0x100
                // bytes.
                u32 piece = 4096 - ((addr + done) & 0xfff);
                if (piece > n - done) piece = n - done;
                page_piece(b + done, addr + done, piece, write);
                done += piece;
            }
        }
        stored = true;
        b += n;
        addr += n;
        left -= n;
    }
    rwlock_read_release(&kvirt_list_lock);
    // A write that met no ordinary area returns 0; otherwise it returns the whole clamped count,
    // even when parts fell into holes.
    if (write) return reached ? count : 0;
    if (!stored) return 0;
    // Zeroes the rest of the buffer, including a part cut off at the top, so a read that met an
    // area returns the full length given.
    memset(b, 0, given - u32(b - buf));
    return given;
}

}  // namespace

u32 kvirt_read(char* buffer, const char* address, u32 count) { return walk(buffer, uptr(address), count, false); }

// The cast is possible because walk only reads from the buffer when write is true.
u32 kvirt_write(const char* buffer, char* address, u32 count) {
    return walk(const_cast<char*>(buffer), uptr(address), count, true);
}

// Listing.

// The opener's capability decides once whether its reads show addresses.
int kvirt_list_open(text_iterator* it) {
    // Only its being null or not matters; kvirt_list_show never follows the pointer.
    it->private_data = listing_shows_addresses() ? &kvirt_list_head : nullptr;
    return 0;
}

// Takes the lock that kvirt_list_stop releases, even when it returns null, so each start needs its
// stop. The position counts from the head, so areas added or removed between two reads can shift
// it.
void* kvirt_list_start(text_iterator*, u64* position) {
    rwlock_read_acquire(&kvirt_list_lock);
    kernel_virtual_area_record* a = kvirt_list_head;
    for (u64 n = *position; a && n; n--) a = a->next;
    return a;
}

void* kvirt_list_next(text_iterator*, void* current, u64* position) {
    ++*position;
    return static_cast<kernel_virtual_area_record*>(current)->next;
}

void kvirt_list_stop(text_iterator*, void*) { rwlock_read_release(&kvirt_list_lock); }

const text_iterator_ops kvirt_list_ops = {
    .start = kvirt_list_start, .stop = kvirt_list_stop, .next = kvirt_list_next, .show = kvirt_list_show};

int kvirt_list_show(text_iterator* it, void* current) {
    auto* a = static_cast<kernel_virtual_area_record*>(current);
    bool shown = it->private_data != nullptr;
    // Hidden addresses print as zeros while the size stays visible.
    uptr start = shown ? a->address : 0, end = shown ? a->address + a->size : 0;
    text_printf(it, "0x%08x-0x%08x %7u", unsigned(start), unsigned(end), a->size);
    char name[64];
    if (a->caller && !shown)
        text_printf(it, " 0x00000000");
    else if (a->caller && symbol_text_lookup && symbol_text_lookup(u32(uptr(a->caller)), name, sizeof name))
        text_printf(it, " %s", name);
    else if (a->caller)
        text_printf(it, " 0x%08x", unsigned(uptr(a->caller)));
    if (a->page_count) text_printf(it, " pages=%u", a->page_count);
    if (a->phys_addr) text_printf(it, " phys=%llx", static_cast<unsigned long long>(shown ? a->phys_addr : 0));
    // Word i belongs to flag bit i, so the order must follow the flag constants. Flags 0xa print "
    // kvirt user".
    static const char* const words[] = {" io-remap", " kvirt", " pages", " user", " kvirt-array"};
    for (u32 i = 0; i < 5; i++)
        if (a->flags & (1u << i)) text_printf(it, "%s", words[i]);
    return text_printf(it, "\n");
}

}  // namespace kern
