// The memory integrals: at each update the pages a task holds are weighted by the CPU time it
// used since the last one, so the sum tells how much memory it kept for how long while running.
#include "base/hw.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/space/address_space.h"
#include "services/task_stats.h"

namespace kern {

void task_memory_integrals_update(task_record* t) {
    address_space_record* space = t->own_address_space;
    if (!space) return;
    // The tick may add to the times meanwhile: times and the last-update mark move together.
    u32 flags = irq_save();
    u32 now = t->user_time + t->system_time;
    u32 delta = now - t->memory_integral_tick;
    if (delta) {
        t->memory_integral_tick = now;
        u64 us = u64(delta) * (1000000 / ticks_per_second);
        s32 resident = space->resident[resident_file] + space->resident[resident_anon];
        t->memory_integral_rss += us * u64(resident > 0 ? resident : 0);
        t->memory_integral_vm += us * space->total_pages;
    }
    irq_restore(flags);
}

void task_memory_integrals_clear(task_record* t) {
    t->memory_integral_rss = 0;
    t->memory_integral_vm = 0;
    t->memory_integral_tick = 0;
}

}  // namespace kern
