// Placement of mappings of huge-page files: every address must be aligned to the huge-page
// size. The searches follow the space's own direction (bottom-up from the legacy base, or
// top-down below the mapping base) and keep its free-area hint and cached hole size.
#include "memory/huge/huge_pages.h"
#include "memory/space/mmap.h"
#include "x86/paging/huge_entry.h"
#include "vfs/files/open_file.h"

namespace kern {

// Picks an address for a huge-page mapping without creating the mapping. huge_unmapped_area
// settles fixed addresses and usable hints itself, then hands over to the search that suits the
// space's placement. Both searches step from region to region with region_find and share two
// fields of the space: free_area_hint, where a search may resume, and cached_hole_size, the
// largest hole noted on the way. The top-down search falls back on the bottom-up one when it finds
// no room.
long huge_unmapped_area_bottom_up(open_file* file, u32 length);

namespace {

u32 huge_size_of(open_file* file) {
    return huge_pool_size(file ? huge_inode_pool(huge_file_inode(file)) : huge_default_pool());
}

// size must be a power of two. The sum is made in 64 bits, but the result can still wrap: with 2
// MB pages 0xfff00000 rounds to 0x100000000, which is 0 in a 32-bit uptr.
uptr huge_round_up(uptr a, u32 size) { return uptr((u64(a) + size - 1) & ~u64(size - 1)); }

long top_down(address_space_record* space, open_file* file, u32 length) {
    u32 size = huge_size_of(file);
    uptr mask = ~uptr(size - 1);
    u32 largest = 0;
    if (space->free_area_hint > space->mmap_base) space->free_area_hint = space->mmap_base;
    uptr base = space->mmap_base;
    uptr start;
    // A request no larger than a hole already passed over may fit above the hint, so it searches
    // from the base; a larger one goes on from the hint.
    if (length <= space->cached_hole_size) {
        largest = 0;
        start = base;
    } else {
        largest = space->cached_hole_size;
        start = space->free_area_hint;
    }
    for (;;) {
        if (start >= length) {
            uptr a = (start - length) & mask;
            for (;;) {
                region_record* r = region_find(space, a);
                if (!r || a + length <= r->start) {
                    space->cached_hole_size = largest;
                    space->free_area_hint = a;
                    return long(a);
                }
                if (r->end == space->free_area_hint) {
                    space->free_area_hint = r->start;
                    space->cached_hole_size = largest;
                }
                if (r->start - a > largest) largest = u32(r->start - a);
                // Less than length is left below this region, and the next subtraction would wrap.
                if (r->start < length) break;
                a = (r->start - length) & mask;
            }
        }
        if (start == base) break;
        // Once more from the mapping base, forgetting the holes seen.
        start = base;
        largest = 0;
    }
    // Nothing below the base: bottom-up from the legacy base, then the hints back as they were.
    space->free_area_hint = mmap_legacy_base;
    // With ~0u every length counts as fitting a known hole, so the bottom-up search starts at the
    // legacy base; set again afterwards, it makes the next top-down search start at mmap_base.
    space->cached_hole_size = ~0u;
    long a = huge_unmapped_area_bottom_up(file, length);
    space->free_area_hint = space->mmap_base;
    space->cached_hole_size = ~0u;
    return a;
}

}  // namespace

long huge_unmapped_area_bottom_up(open_file* file, u32 length) {
    address_space_record* space = current_address_space();
    if (!space) return -enomem;
    u32 size = huge_size_of(file);
    uptr start;
    if (length <= space->cached_hole_size) {
        start = mmap_legacy_base;
        space->cached_hole_size = 0;
    } else {
        start = space->free_area_hint;
    }
    uptr a = huge_round_up(start, size);
    for (;;) {
        // Written as a subtraction so that a + length cannot wrap. This relies on length being at
        // most user_space_end, which huge_unmapped_area checks first.
        if (user_space_end - length < a) {
            if (start != mmap_legacy_base) {
                start = mmap_legacy_base;
                a = huge_round_up(start, size);
                space->cached_hole_size = 0;
                continue;
            }
            return -enomem;
        }
        region_record* r = region_find(space, a);
        if (!r || a + length <= r->start) {
            space->free_area_hint = a + length;
            return long(a);
        }
        if (a + space->cached_hole_size < r->start) space->cached_hole_size = u32(r->start - a);
        a = huge_round_up(r->end, size);
    }
}

long huge_unmapped_area(open_file* file, uptr address, u32 length, u32, u32 flags) {
    u32 size = huge_size_of(file);
    if (length & (size - 1)) return -einval;
    if (length > user_space_end) return -enomem;
    // A fixed address is checked for alignment only; regions already there are not looked at.
    if (flags & map_fixed) return (address & (size - 1)) ? -einval : long(address);
    address_space_record* space = current_address_space();
    if (!space) return -enomem;
    if (address) {
        uptr a = huge_round_up(address, size);
        if (a && user_space_end - length >= a) {
            region_record* r = region_find(space, a);
            if (!r || a + length <= r->start) return long(a);
        }
    }
    if (space->placement == unmapped_area_bottom_up || !space->placement)
        return huge_unmapped_area_bottom_up(file, length);
    return top_down(space, file, length);
}

}  // namespace kern
