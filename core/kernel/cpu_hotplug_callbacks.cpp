// The callbacks of the CPU chain, registered once at start-up. The scheduler's partition
// callbacks come first, so that on the way down no task is placed on a CPU leaving the
// partition, and on the way up the others see the CPU already placed. The hotplug core's own
// callback on the power chain keeps CPUs from coming or going while the system prepares to
// sleep.
#include "base/init_calls.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/pages/page_alloc.h"
#include "sched/work/cross_call.h"
#include "sched/balance/domains.h"
#include "sched/waits/notifier.h"
#include "sched/core/tick.h"
#include "sched/work/work_internal.h"
#include "services/power_notifier.h"
#include "vfs/files/lock_group.h"

namespace kern {

namespace {

int cpu_of(void* data) { return int(reinterpret_cast<uptr>(data)); }

int active_cb(notify_block*, unsigned long e, void* d) { return cpu_active_notify(e, cpu_of(d)); }
int inactive_cb(notify_block*, unsigned long e, void* d) { return cpu_inactive_notify(e, cpu_of(d)); }
int mount_lock_cb(notify_block*, unsigned long e, void* d) { return mount_lock_cpu_notify(e, cpu_of(d)); }
int file_list_cb(notify_block*, unsigned long e, void* d) { return file_list_lock_cpu_notify(e, cpu_of(d)); }

notify_block cpu_callbacks[] = {
    {active_cb, nullptr, 20},
    {inactive_cb, nullptr, 10},
    {cross_call_cpu_notify, nullptr, 0},
    {precise_tick_cpu_event, nullptr, 0},
    {page_alloc_cpu_event, nullptr, 0},
    {mount_lock_cb, nullptr, 0},
    {file_list_cb, nullptr, 0},
    {work_pool_cpu_event, nullptr, 0},
};

notify_block cpu_hotplug_power_block = {cpu_hotplug_pm_event, nullptr, 0};

int cpu_callbacks_register() {
    for (notify_block& b : cpu_callbacks) cpu_notifier_add(&b);
    return power_notifier_register(&cpu_hotplug_power_block);
}

}  // namespace

KERN_INIT_CALL(cpu_callbacks_register);

}  // namespace kern
