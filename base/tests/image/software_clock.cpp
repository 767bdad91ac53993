// The test image's software clock: no hardware clock of that kind exists here, so the image
// registers one of its own as a dynamic clock device. It reads the monotonic time plus an
// offset that setting it moves; a control command has it removed, as a driver going away
// would, from a worker (the command itself runs with the clock's read side held).
#include "base/device_numbers.h"
#include "base/init_calls.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/dynamic_clock.h"
#include "sched/work/work_queue.h"

namespace kern {
namespace {

struct software_clock {
    dynamic_clock clock;
    s64 offset_ns;   // atomic
    u32 remove_asked;
    work_item remove;
};
software_clock soft;

int soft_get_time(dynamic_clock*, time_spec* out) {
    *out = ns_to_time_spec(mono_time_ns() + __atomic_load_n(&soft.offset_ns, __ATOMIC_RELAXED));
    return 0;
}

int soft_set_time(dynamic_clock*, const time_spec* value) {
    __atomic_store_n(&soft.offset_ns, time_spec_to_ns(*value) - mono_time_ns(), __ATOMIC_RELAXED);
    return 0;
}

int soft_resolution(dynamic_clock*, time_spec* out) {
    *out = {0, 1};
    return 0;
}

void soft_remove(work_item*) { dynamic_clock_unregister(&soft.clock); }

long soft_ioctl(dynamic_clock*, u32 command, uptr) {
    if (command != devnum::test_clock_remove) return -enotty;
    if (__atomic_exchange_n(&soft.remove_asked, 1u, __ATOMIC_ACQ_REL)) return -ebusy;
    system_work_enqueue(&soft.remove);
    return 0;
}

void soft_released(dynamic_clock*) { log_printf(KERN_INFO "software clock: released\n"); }

int software_clock_start() {
    soft.clock.ops = {.owner = nullptr, .get_time = soft_get_time, .resolution = soft_resolution,
                      .set_time = soft_set_time, .ioctl = soft_ioctl};
    soft.clock.release = soft_released;
    work_item_init(&soft.remove, soft_remove);
    return dynamic_clock_register(&soft.clock, devnum::internal(devnum::test_clock_major, devnum::test_clock_minor));
}
KERN_INIT_CALL(software_clock_start);

}  // namespace
}  // namespace kern
