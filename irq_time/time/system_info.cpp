// The system-information call. Memory figures come in pages with unit 4096 and are turned into
// bytes (unit 1) when the total still fits 32 bits that way; else all stay in pages.
#include "irq_time/time/system_info.h"

#include "base/lib/string.h"
#include "base/rwlock.h"
#include "base/user_copy.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "sched/core/cpu_time.h"

namespace kern {

namespace {

u32 threads_in_system() {
    u32 n = 0;
    rwlock_read_acquire(&task_list_lock);
    list_for_each_entry(t, &all_tasks, task_record, all_tasks_link) {
        const task_record* u = t;
        do {
            n++;
            u = thread_group_next(u);
        } while (u != t);
    }
    rwlock_read_release(&task_list_lock);
    return n;
}

}  // namespace

int system_info_fill(system_info_record* info) {
    memset(info, 0, sizeof(*info));
    time_spec t;
    mono_time_read(&t);
    mono_to_boot_based(&t);
    info->uptime = t.seconds + (t.nanoseconds ? 1 : 0);
    load_averages_get(info->loads, 0, 5);
    info->threads = u16(threads_in_system());
    memory_info_fill(info);
    info->total_swap = info->free_swap = 0;
    if (info->mem_unit > 1) {
        u32 k = 0;
        for (u32 u = info->mem_unit; u > 1; u >>= 1) k++;
        u64 total = info->total_ram;
        bool fits = true;
        for (u32 i = 0; i < k && fits; i++) {
            total <<= 1;
            fits = total <= 0xffffffffull;
        }
        if (fits) {
            for (u32* f : {&info->total_ram, &info->free_ram, &info->shared_ram, &info->buffer_ram,
                           &info->total_high, &info->free_high})
                *f <<= k;
            info->mem_unit = 1;
        }
    }
    return 0;
}

long system_info_call(void* user_record) {
    system_info_record info;
    system_info_fill(&info);
    return copy_to_user_space(user_record, &info, sizeof(info)) ? -efault : 0;
}

}  // namespace kern
