// Raw-frame mappings. Their entries carry the special bit, so that the unmap, fork and fault
// paths never take a page record for them; the processor layer tracks the memory type of
// every frame range mapped (and may change the protection asked for).
//
//   remap:  [whole region? offset := first frame] -> flags 0x84400 -> track -> tables -> entries
//   follow: top -> middle -> present last-level entry (table lock held) -> frame, protection
#include "memory/space/raw_frames.h"

#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/spinlock.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mm_assert.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/io_map.h"
#include "x86/paging/memtype.h"
#include "x86/paging/page_table.h"

namespace kern {

namespace {

constexpr u32 remap_flags = rf_io | rf_reserved | rf_raw_frames;  // 0x84400
constexpr u32 lookup_write = 0x1;

bool copy_on_write(const region_record* r) { return (r->flags & (rf_shared | rf_may_write)) == rf_may_write; }
bool page_is_anonymous(const page_record* p) { return (uptr(p->owner) & 3) == 1; }
bool inside(const region_record* r, uptr address) { return address >= r->start && address < r->end; }

// A user space's middle entry of address (the table made when missing), or null.
u64* user_middle_entry(address_space_record* space, uptr address) {
    u64* top = top_entry_of(space, address);
    if (!pte_read(top) && pagetable_middle_alloc(space, top, address)) return nullptr;
    u64 t = pte_read(top);
    mm_assert(!top_entry_bad(t));
    u64* mid = middle_entry_of(t, address);
    if (!pte_read(mid) && pagetable_entry_table_alloc(space, nullptr, mid, address)) return nullptr;
    return mid;
}

}  // namespace

int raw_frames_remap(region_record* r, uptr address, u32 frame, u32 size, u64 protection) {
    uptr end = address + page_round_up(size);
    if (address == r->start && end == r->end) {
        r->page_offset = frame;
        r->flags |= rf_frame_remap;
    } else if (copy_on_write(r)) {
        return -einval;
    }
    r->flags |= remap_flags;
    if (memtype_track_pfn_map(r, &protection, frame, page_round_up(size))) {
        r->flags &= ~(rf_frame_remap | remap_flags);
        return -einval;
    }
    mm_assert(address < end);
    address_space_record* space = r->owner;
    u64 prot = pte_mask_prot(protection) | pte_special;
    for (uptr a = address; a < end;) {
        u64* mid = user_middle_entry(space, a);
        if (!mid) {
            memtype_untrack_pfn(r);
            return -enomem;
        }
        u64 m = pte_read(mid);
        mm_assert(!middle_entry_bad(m));
        uptr table_end = (a | (span_2m - 1)) + 1;
        if (table_end > end || table_end == 0) table_end = end;
        spinlock_acquire(&space->table_lock);
        for (; a < table_end; a += user_page, frame++) {
            u64* e = last_entry_of(m, a);
            mm_assert(!pte_read(e));  // a driver remapping over its own entries
            pte_store(e, pte_make(frame, prot));
        }
        spinlock_release(&space->table_lock);
    }
    return 0;
}

int io_memory_map(region_record* r, u64 start, u64 length) {
    if (start + length < start) return -einval;
    length += start & 0xfff;
    u64 frame = start >> 12;
    u64 pages = (length + 0xfff) >> 12;
    // The frames must stay numbers the entries and the page offset can hold.
    if (frame + pages < frame || frame + pages > (u64(1) << 32)) return -einval;
    if (r->page_offset > pages || region_pages(r) > pages - r->page_offset) return -einval;
    return raw_frames_remap(r, r->start, u32(frame) + r->page_offset, u32(r->end - r->start), r->protection);
}

int raw_frame_insert_locked(region_record* r, uptr address, u32 frame, u64 protection) {
    u64* e = pagetable_locked_entry(r->owner, address);
    if (!e) return -enomem;
    int err = 0;
    if (pte_read(e)) err = -ebusy;
    else pte_store(e, pte_make(frame, pte_mask_prot(protection)) | pte_special);
    spinlock_release(&r->owner->table_lock);
    return err;
}

int raw_frame_insert(region_record* r, uptr address, u32 frame) {
    bool raw = r->flags & rf_raw_frames, mixed = r->flags & rf_mixed;
    mm_assert(raw != mixed);
    if (raw) mm_assert(!copy_on_write(r));
    else mm_assert(frame >= page_frame_limit);  // a mixed region's pages go in as pages
    if (!inside(r, address)) return -efault;
    u64 protection = r->protection;
    if (memtype_track_pfn_map(r, &protection, frame, user_page)) return -einval;
    int err = raw_frame_insert_locked(r, address, frame, protection);
    if (err) memtype_untrack_pfn(r);
    return err;
}

int mixed_frame_insert(region_record* r, uptr address, u32 frame) {
    mm_assert(r->flags & rf_mixed);
    if (!inside(r, address)) return -efault;
    return raw_frame_insert_locked(r, address, frame, r->protection);
}

int driver_page_insert(region_record* r, uptr address, page_record* page) {
    if (!inside(r, address)) return -efault;
    if (!page_ref_count(compound_head(page))) return -einval;
    r->flags |= rf_driver_pages;
    if (page_is_anonymous(page)) return -einval;
    u64* e = pagetable_locked_entry(r->owner, address);
    if (!e) return -enomem;
    int err = 0;
    if (pte_read(e)) {
        err = -ebusy;
    } else {
        page_ref_get(page);
        __atomic_fetch_add(&r->owner->resident[resident_file], 1, __ATOMIC_RELAXED);
        file_rmap_add(page);
        pte_store(e, pte_make(page_to_pfn(page), pte_mask_prot(r->protection)));
    }
    spinlock_release(&r->owner->table_lock);
    return err;
}

int pagetable_range_apply(address_space_record* space, uptr address, uptr size, pagetable_apply_fn callback,
                          void* data) {
    uptr end = address + size;
    mm_assert(address < end);
    for (uptr a = address; a < end;) {
        u64* mid;
        if (!space) {
            mm_assert(a >= kernel_linear_base);
            mid = &kernel_middle_table()[(a - kernel_linear_base) >> 21];
            if (!pte_read(mid) && pagetable_kernel_entry_table_alloc(mid, a)) return -enomem;
        } else {
            u64* top = top_entry_of(space, a);
            mm_assert(!(pte_read(top) & pte_large));
            mid = user_middle_entry(space, a);
            if (!mid) return -enomem;
        }
        u64 m = pte_read(mid);
        mm_assert(!(m & pte_large));  // no huge entry is split here
        page_record* table = pfn_to_page(u32(pte_frame(m)));
        uptr table_end = (a | (span_2m - 1)) + 1;
        if (table_end > end || table_end == 0) table_end = end;
        if (space) spinlock_acquire(&space->table_lock);
        int err = 0;
        for (; a < table_end && !err; a += user_page) err = callback(last_entry_of(m, a), table, a, data);
        if (space) spinlock_release(&space->table_lock);
        if (err) return err;
    }
    return 0;
}

int raw_entry_follow(address_space_record* space, uptr address, u64** entry, spinlock** lock) {
    u64 top = pte_read(top_entry_of(space, address));
    if (!top || top_entry_bad(top)) return -einval;
    u64 mid = pte_read(middle_entry_of(top, address));
    if (!mid || middle_entry_bad(mid)) return -einval;  // a huge middle entry counts as bad here
    spinlock_acquire(&space->table_lock);
    u64* e = last_entry_of(mid, address);
    if (!pte_is_present(pte_read(e))) {
        spinlock_release(&space->table_lock);
        return -einval;
    }
    *entry = e;
    *lock = &space->table_lock;
    return 0;
}

int raw_frame_follow(region_record* r, uptr address, u64* frame) {
    if (!(r->flags & (rf_io | rf_raw_frames))) return -einval;
    u64* e;
    spinlock* lock;
    if (int err = raw_entry_follow(r->owner, address, &e, &lock)) return err;
    *frame = pte_frame(pte_read(e));
    spinlock_release(lock);
    return 0;
}

int region_follow_physical(region_record* r, uptr address, u32 lookup_flags, u64* protection, u64* physical) {
    if (!(r->flags & (rf_io | rf_raw_frames))) return -einval;
    u64* e;
    spinlock* lock;
    if (int err = raw_entry_follow(r->owner, address, &e, &lock)) return err;
    u64 v = pte_read(e);
    spinlock_release(lock);
    if ((lookup_flags & lookup_write) && !(v & pte_write)) return -einval;
    *protection = v & 0xfff;
    *physical = pte_frame(v) << 12;
    return 0;
}

int physical_memory_access(region_record* r, uptr address, void* buffer, int length, int write) {
    u64 protection, physical;
    if (length <= 0) return 0;
    if (region_follow_physical(r, address, write ? lookup_write : 0, &protection, &physical)) return -einval;
    // One page is mapped: the copy stops at its end, and the caller goes on from there.
    u32 offset = address & (user_page - 1);
    if (u32(length) > user_page - offset) length = int(user_page - offset);
    void* page = io_map_prot(physical, user_page, protection);
    if (!page) return -einval;
    if (write) memcpy(static_cast<u8*>(page) + offset, buffer, u32(length));
    else memcpy(buffer, static_cast<const u8*>(page) + offset, u32(length));
    io_unmap(page);
    return length;
}

#if KERN_IMAGE
namespace {
// The memory-type code finds a copied region's first frame through the same follow.
int first_page_lookup(region_record* r, u64* physical, u64* protection) {
    return region_follow_physical(r, r->start, 0, protection, physical);
}
int raw_frames_setup() {
    memtype_first_page_lookup = first_page_lookup;
    return 0;
}
}  // namespace
KERN_INIT_CALL(raw_frames_setup);
#endif

}  // namespace kern
