// The wake-up timer takes the device's write-back lock from a soft interrupt: a task that holds
// the lock with soft interrupts on would meet its own timer on its own CPU and spin for good.
#include "base/image_test.h"
#include "base/sched_api.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/writeback.h"

namespace kern {

KERN_IMAGE_TEST(write_back_lock_holders_never_meet_the_wake_up_timer_on_their_cpu) {
    irq_enable();
    backing_device_record* d = &default_backing_device;
    u64 end = tick_count_read() + 150;
    u32 rounds = 0;
    // The timer fires each tick on this CPU while the task is mostly inside the lock.
    while (tick_count_read() < end) {
        if (!timer_pending(&d->wb.wakeup_timer))
            timer_modify(&d->wb.wakeup_timer, u32(tick_count_read()) + 1);
        for (int i = 0; i < 64; i++)
            flusher_wake_background(d);
        rounds++;
    }
    image_expect(rounds > 0);
}

}  // namespace kern
