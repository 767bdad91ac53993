// The power-off key: 'o' powers the machine off, from a worker (the key may arrive where the
// power-off cannot run).
#include "base/init_calls.h"
#include "base/system_request.h"
#include "core/kernel/reboot.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_queue.h"
#include "services/power_files.h"

namespace kern {

namespace {

void power_off_deferred(work_item*) { system_power_off(); }
work_item power_off_item = WORK_ITEM_INIT(power_off_deferred);

const system_request_handler poweroff_key = {poweroff_key_handler, "power-off(o)", "power off"};

}  // namespace

void poweroff_key_handler(int) {
    const u32 online = __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE);
    system_work_enqueue_on_cpu(online ? __builtin_ctz(online) : 0, &power_off_item);
}

int poweroff_key_register() {
    system_request_register('o', &poweroff_key);
    return 0;
}
KERN_INIT_CALL(poweroff_key_register);

}  // namespace kern
