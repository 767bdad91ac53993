// Layout selection for new address spaces.
#include "x86/paging/mmap_layout.h"

#include "base/lib/random.h"
#include "core/process/resource_limit.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"

namespace kern {

// Chooses where a new address space puts its mappings and in which direction it searches for room.
// mmap_layout_select collects the running task's settings and a random draw;
// mmap_layout_select_for turns them into a base and the two search functions that fit it, which
// must be changed together.
u32 mmap_legacy_layout = 0;
u32 address_space_randomization = 2;

void mmap_layout_select_for(address_space_record* space, u32 personality, u32 task_flags, u32 stack_limit,
                            u32 random) {
    if ((personality & personality_legacy_layout) || stack_limit == limit_infinity || mmap_legacy_layout) {
        space->mmap_base = mmap_legacy_base;
        space->placement = unmapped_area_bottom_up;
        space->unmap_hint = unmapped_area_hint_bottom_up;
    } else {
        bool randomised = task_flags & task_flag_randomise;
        uptr gap = stack_limit;
        uptr min_gap = stack_gap_min;
        if (randomised && !(personality & personality_no_stack_randomise)) min_gap += stack_random_max;
        // With a stack limit of 0x800000 and randomising on, min_gap is 0x8000000 + 0x7ff000 =
        // 0x87ff000 and becomes the gap. A draw with low byte 0x10 then lowers the base by another
        // 0x10000.
        if (gap < min_gap) gap = min_gap;
        if (gap > stack_gap_max) gap = stack_gap_max;
        uptr offset = randomised ? uptr(random & 0xff) * 4096 : 0;
        space->mmap_base = page_round_up(user_space_end - gap - offset);
        space->placement = unmapped_area_top_down;
        space->unmap_hint = unmapped_area_hint_top_down;
    }
    space->free_area_hint = space->mmap_base;
    space->cached_hole_size = ~0u;
}

void mmap_layout_select(address_space_record* space) {
    task_record* t = current_task();
    u32 flags = t ? t->task_flags : 0;
    u32 random = (flags & task_flag_randomise) ? random_u32() : 0;
    mmap_layout_select_for(space, t ? t->personality : 0, flags, resource_limit_current(limit_stack), random);
}

}  // namespace kern
