// Memory-type reservations. A request that disagrees with what is recorded for its range is
// refused, or (when the caller can take another type) handed the recorded type:
//
//   request --> untracked (ISA window)? write-back, nothing recorded
//           --> all RAM?    type into each page's two flag bits (compare-exchange)
//           --> no RAM?     interval tree (memtype_check_insert)
//           --> mixed?      -22
#include "base/assertion.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "core/kernel/range_tree.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/space/address_space.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"
#include "x86/interrupts/i8259.h"
#include "x86/paging/memtype.h"
#include "x86/paging/mtrr.h"
#include "x86/paging/page_attr.h"
#include "x86/paging/page_table.h"

namespace kern {

// Grants, records and looks up the caching type of physical ranges. memtype_reserve and
// memtype_free are the core, and both choose their path by the same tests (pat_active, the
// untracked range, range_ram_state), so that a free looks where the reservation was recorded.
// Device mappings enter through memtype_reserve_for_io and user mappings of raw frames through
// memtype_reserve_pfn_range; both then bring the linear map to the type obtained and give the
// reservation back if that fails. Tree records are shared under memtype_tree_lock, while RAM pages
// carry their type in flags changed atomically.
u32 memtype_debug;
int (*memtype_untracked_range)(u64 start, u64 end) = isa_window_range_check;
int (*memtype_first_page_lookup)(region_record* r, u64* physical, u64* protection);

namespace {

constexpr u32 pf_low = page_flag(pg_memtype_low), pf_high = page_flag(pg_memtype_high);
constexpr allocation_flags record_alloc_flags = 0xd0;

const char* task_name() {
    task_record* t = current_task();
    return t ? t->command_name : "?";
}
int task_id() {
    task_record* t = current_task();
    return t ? t->id_number : 0;
}

// Replaces only the two type bits of a page's flag word (other bits change concurrently).
void page_memtype_set(page_record* p, int type) {
    // Two bits hold four states: none recorded (0), write-combining (low), uncached-minus (high)
    // and write-back (both). Strong uncached has no code of its own and would read back as
    // write-back, so reserve_ram has to lower it to uncached-minus before marking pages.
    u32 bits = type < 0 ? 0
               : type == int(memtype_write_combining) ? pf_low
               : type == int(memtype_uncached_minus) ? pf_high
                                                     : pf_low | pf_high;
    u32 old = __atomic_load_n(&p->flags, __ATOMIC_RELAXED);
    // A failed exchange loads the current flags into old, so the next round merges the type into
    // the newest word and no concurrent change of another bit is lost.
    while (!__atomic_compare_exchange_n(&p->flags, &old, (old & ~page_memtype_mask) | bits, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
    }
}

// The limit is tested on the 64-bit number, before narrowing could turn a high frame into a low
// one. Callers must handle the null of a frame without a page record.
page_record* frame_page(u64 frame) { return frame < page_frame_limit ? pfn_to_page(u32(frame)) : nullptr; }

int reserve_ram(u64 start, u64 end, u32 requested, u32* out_type) {
    if (requested == memtype_uncached) {
        // Strong uncached on RAM would outlaw the speculative reads the CPU makes of it.
        KERN_WARN_ONCE_IF_FMT(true, "memtype: uncached request for RAM %#llx-%#llx made uncached-minus\n", start, end);
        requested = memtype_uncached_minus;
    }
    // The whole range is checked before a page is marked, so a refusal leaves no page changed. A
    // recorded type refuses even an equal request: pages keep no count of users, so the first free
    // would clear the type under the second user.
    for (u64 f = start >> 12; f < end >> 12; f++) {
        page_record* p = frame_page(f);
        int t = p ? page_memtype(p) : -1;
        if (t >= 0) {
            log_printf(KERN_INFO "memtype: RAM %#llx-%#llx already %s, %s asked\n", start, end, memtype_name(u32(t)),
                       memtype_name(requested));
            if (out_type) *out_type = u32(t);
            return -16;
        }
    }
    if (out_type) *out_type = requested;
    for (u64 f = start >> 12; f < end >> 12; f++)
        if (page_record* p = frame_page(f)) page_memtype_set(p, int(requested));
    return 0;
}

void free_ram(u64 start, u64 end) {
    for (u64 f = start >> 12; f < end >> 12; f++)
        if (page_record* p = frame_page(f)) page_memtype_set(p, -1);
}

}  // namespace

const char* memtype_name(u32 type) {
    switch (type) {
    case memtype_write_back: return "write-back";
    case memtype_write_combining: return "write-combining";
    case memtype_uncached_minus: return "uncached-minus";
    case memtype_uncached: return "uncached";
    }
    return "invalid";
}

int page_memtype(const page_record* p) {
    u32 f = __atomic_load_n(&p->flags, __ATOMIC_RELAXED) & page_memtype_mask;
    if (f == 0) return -1;
    if (f == pf_low) return int(memtype_write_combining);
    if (f == pf_high) return int(memtype_uncached_minus);
    return int(memtype_write_back);
}

// Works on whole frames: an end inside a page leaves that page out, and an empty range gives 0.
// For 0xff000-0x101000, frame 255 counts as other; if frame 256 is RAM, the result is -1.
int range_ram_state(u64 start, u64 end) {
    bool ram = false, other = false;
    for (u64 f = start >> 12; f < end >> 12; f++) {
        if (f < 256 || f > 0xffffffffull || !page_frame_is_ram(u32(f))) other = true;
        else ram = true;
        if (ram && other) return -1;
    }
    return ram ? 1 : 0;
}

// With a non-null out_type, a range outside RAM may be granted the type already recorded there;
// with null, a differing record refuses it with -16. Some failing paths write *out_type too, so it
// means a grant only when 0 is returned.
int memtype_reserve(u64 start, u64 end, u32 requested, u32* out_type) {
    if (start >= end) return -22;
    if (!pat_active) {
        // The table keeps its power-on types: write-combining is not to be had.
        if (out_type) *out_type = requested == memtype_write_combining ? memtype_uncached_minus : requested & memtype_mask;
        return 0;
    }
    if (memtype_untracked_range(start, end)) {
        if (out_type) *out_type = memtype_write_back;
        return 0;
    }
    u32 actual = requested & memtype_mask;
    // Write-back stands only where the range registers agree. Asked for a range they make
    // uncachable, 0 becomes 16 (uncached-minus); other requests pass unchanged.
    if (actual == memtype_write_back && mtrr_type_of_range(start, end) != mtrr_write_back)
        actual = memtype_uncached_minus;
    if (out_type) *out_type = actual;
    int ram = range_ram_state(start, end);
    if (ram < 0) return -22;
    if (ram == 1) return reserve_ram(start, end, requested & memtype_mask, out_type);
    // Allocated before the lock is taken, so that the spinlock covers the tree work alone. After a
    // successful insert the tree owns the record until memtype_free takes it out.
    auto* rec = static_cast<memtype_record*>(sized_alloc(sizeof(memtype_record), record_alloc_flags));
    if (!rec) return -12;
    rec->start = start;
    rec->end = end;
    rec->type = actual;
    int r;
    {
        spinlock_guard g(memtype_tree_lock);
        r = memtype_check_insert(rec, out_type);
    }
    if (r) {
        log_printf(KERN_INFO "memtype: %#llx-%#llx refused: %s asked, %s wanted\n", start, end, memtype_name(requested),
                   memtype_name(actual));
        // memtype_check_insert refuses before linking the record, so nothing else refers to it
        // here.
        object_free(rec);
        return r;
    }
    if (memtype_debug)
        log_printf(KERN_INFO "memtype: reserve %#llx-%#llx asked %s, actual %s, given %s\n", start, end,
                   memtype_name(requested), memtype_name(actual), memtype_name(out_type ? *out_type : rec->type));
    return 0;
}

// Outside RAM the range must be exactly the one reserved: freeing 0xd0000000-0xd0001000 out of a
// reservation of 0xd0000000-0xd0010000 gives -22. A range reserved twice has two records, and each
// call removes one.
int memtype_free(u64 start, u64 end) {
    if (!pat_active || memtype_untracked_range(start, end)) return 0;
    int ram = range_ram_state(start, end);
    if (ram == 1) {
        free_ram(start, end);
        return 0;
    }
    if (ram < 0) return -22;
    memtype_record* rec;
    {
        spinlock_guard g(memtype_tree_lock);
        rec = memtype_tree_erase(start, end);
    }
    if (!rec) {
        log_printf(KERN_INFO "memtype: %s:%d freeing %#llx-%#llx, which is not reserved\n", task_name(), task_id(),
                   start, end);
        return -22;
    }
    object_free(rec);
    if (memtype_debug) log_printf(KERN_INFO "memtype: free %#llx-%#llx\n", start, end);
    return 0;
}

u32 memtype_lookup(u64 address) {
    u64 page = address & ~u64(4095);
    if (memtype_untracked_range(page, page + 4096)) return memtype_write_back;
    if (range_ram_state(page, page + 4096) == 1) {
        page_record* p = frame_page(page >> 12);
        int t = p ? page_memtype(p) : -1;
        // RAM without a record counts as write-back, while other memory without one is reported
        // below as uncached-minus.
        return t < 0 ? memtype_write_back : u32(t);
    }
    spinlock_guard g(memtype_tree_lock);
    // One record can speak for the page, because memtype_check_insert admits overlapping records
    // only with equal types.
    memtype_record* r = memtype_tree_lowest_overlap(page, page + 4096);
    return r ? r->type : memtype_uncached_minus;
}

bool memtype_change_allowed(u64 start, u64 end, u32 requested, u32 obtained) {
    if (memtype_untracked_range(start, end)) return true;
    return !((requested == memtype_write_combining || requested == memtype_uncached_minus) &&
             obtained == memtype_write_back);
}

int direct_map_sync_type(u64 base, u64 size, u32 type) {
    u64 map_end = u64(lowmem_mapped_pfn_limit) << 12;
    if (base >= map_end) return 0;
    // Only the part below the end of the linear map has an alias to change. With that end at
    // 0x38000000, base 0x37fff000 and size 0x2000 give a part of 0x1000.
    u64 part = base + size > map_end ? map_end - base : size;
    if (direct_map_set_type(uptr(phys_to_virt(uptr(base))), u32(part), int(type)) < 0) {
        log_printf(KERN_INFO "memtype: %s:%d cannot make the linear map %s for %#llx-%#llx\n", task_name(), task_id(),
                   memtype_name(type), base, base + size);
        return -22;
    }
    return 0;
}

int memtype_reserve_for_io(u64 start, u64 end, u32* type) {
    KERN_WARN_ONCE_IF_FMT(mapping_sanity_check(start, end - start) == -1,
                          "memtype: device mapping %#llx-%#llx overlaps a busy region\n", start, end);
    u32 want = *type, got = want;
    int r = memtype_reserve(start, end, want, &got);
    if (r) return r;
    // The linear map is changed only once the type is acceptable. If either step fails the new
    // reservation is dropped and *type keeps the wish, so a failing caller has nothing to free.
    if ((got != want && !memtype_change_allowed(start, end, want, got)) || direct_map_sync_type(start, end - start, got)) {
        memtype_free(start, end);
        return -16;
    }
    *type = got;
    return 0;
}

int memtype_free_for_io(u64 start, u64 end) { return memtype_free(start, end); }

// A range already recorded as uncached-minus yields that type rather than a refusal, so the
// protection is built from the type granted. Success must be paired with io_mapping_release on the
// same base and size.
int io_mapping_reserve_wc(u64 base, u64 size, u64* protection) {
    u32 type = memtype_write_combining;
    int r = memtype_reserve_for_io(base, base + size, &type);
    if (r) return r;
    *protection = 0x163 | type | pte_nx;
    return 0;
}

void io_mapping_release(u64 base, u64 size) { memtype_free_for_io(base, base + size); }

int memtype_reserve_pfn_range(u64 address, u64 size, u64* protection, bool strict) {
    u32 want = u32(*protection) & memtype_mask;
    // Mixed ranges (-1) go this way too. Only the first page's type is looked up and nothing is
    // reserved, which is why memtype_untrack_pfn frees only when the state is 0.
    if (range_ram_state(address, address + size) != 0) {
        // RAM keeps the type its pages carry; such mappings are not counted.
        if (pat_active) {
            u32 found = memtype_lookup(address);
            if (found != want) {
                log_printf(KERN_INFO "memtype: %s:%d wants %s for RAM %#llx-%#llx, which is %s\n", task_name(),
                           task_id(), memtype_name(want), address, address + size, memtype_name(found));
                *protection = (*protection & ~u64(memtype_mask)) | found;
            }
        }
        return 0;
    }
    u32 got = want;
    int r = memtype_reserve(address, address + size, want, &got);
    if (r) return r;
    if (got != want) {
        // The fork copy passes strict because its protection is a local that is thrown away: a
        // substituted type would not get back to its caller.
        if (strict || !memtype_change_allowed(address, address + size, want, got)) {
            memtype_free(address, address + size);
            log_printf(KERN_INFO "memtype: %s:%d wants %s for %#llx-%#llx, got %s\n", task_name(), task_id(),
                       memtype_name(want), address, address + size, memtype_name(got));
            return -22;
        }
        *protection = (*protection & ~u64(memtype_mask)) | got;
    }
    if (direct_map_sync_type(address, size, got)) {
        memtype_free(address, address + size);
        return -22;
    }
    return 0;
}

namespace {
bool maps_raw_frames(const region_record* r) { return r->flags & rf_frame_remap; }
// Widened before the shift, so that page offset 0x100000 gives 0x100000000 and not 0.
u64 region_phys(const region_record* r) { return u64(r->page_offset) << 12; }
}  // namespace

// A raw-frame region is reserved whole, from its own page_offset, and frame plays no part. For
// other regions nothing is reserved: the region's protection just takes the type now in force for
// the frame.
int memtype_track_pfn_map(region_record* r, u64* protection, u32 frame, u64) {
    if (maps_raw_frames(r)) return memtype_reserve_pfn_range(region_phys(r), r->end - r->start, protection, false);
    if (pat_active)
        *protection = (r->protection & ~u64(memtype_mask)) | memtype_lookup(u64(frame) << 12);
    return 0;
}

// The copied region needs a reservation of its own, since memtype_untrack_pfn frees one for each
// region that goes away.
int memtype_track_pfn_copy(region_record* r) {
    if (!maps_raw_frames(r)) return 0;
    u64 phys = 0, prot = 0;
    if (!memtype_first_page_lookup || memtype_first_page_lookup(r, &phys, &prot) < 0) {
        KERN_WARN_ONCE_IF_FMT(true, "memtype: first page of a raw-frame region not found\n");
        return -22;
    }
    return memtype_reserve_pfn_range(phys, r->end - r->start, &prot, true);
}

void memtype_untrack_pfn(region_record* r) {
    if (!maps_raw_frames(r)) return;
    // Rebuilt from the region's fields, so page_offset and length must still be those it was
    // reserved with, or the exact match in the tree fails.
    u64 start = region_phys(r), end = start + (r->end - r->start);
    if (range_ram_state(start, end) == 0) memtype_free(start, end);
}

}  // namespace kern
