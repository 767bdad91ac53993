// The tunable that once rescanned the unevictable lists. Pages leave those lists as soon as
// they become evictable again (put-back and the unlock recheck see to it), so the control no
// longer acts: it takes a number as before, says once that it does nothing, and reads 0.
#include "memory/reclaim/reclaim.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"

namespace kern {

namespace {
u32 unevictable_rescan_value;
bool unevictable_rescan_reported;
}  // namespace

int unevictable_scan_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    if (!__atomic_exchange_n(&unevictable_rescan_reported, true, __ATOMIC_ACQ_REL)) {
        char name[task_name_size + 1] = "kernel";
        if (task_record* t = current_task()) {
            memcpy(name, t->command_name, task_name_size);
            name[task_name_size] = 0;
        }
        log_printf(KERN_INFO "%s: the unevictable rescan control does nothing and will go\n", name);
    }
    int r = setting_ulong_vector_minmax(e, write, buffer, length, position);
    *static_cast<u32*>(e->data) = 0;
    return r;
}

tunable_entry unevictable_scan_setting_entry = {
    .name = "unevictable_rescan",
    .data = &unevictable_rescan_value,
    .max_length = 4,
    .mode = 0644,
    .handler = unevictable_scan_setting,
};

}  // namespace kern
