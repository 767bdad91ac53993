// A leap second sets the clock from the precise-timer soft interrupt, whose clock-change walk
// takes the cancel-on-set list lock: a task holding that lock with soft interrupts on would
// meet the walk on its own CPU and spin for good.
#include "base/hw.h"
#include "base/image_test.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick.h"
#include "vfs/events/timer_fd.h"
#include "vfs/files/file_open.h"
#include "x86/task/thread.h"

namespace kern {

KERN_IMAGE_TEST(timer_fd_cancel_list_holders_never_meet_the_clock_change_on_their_cpu) {
    irq_enable();
    u32 saved_limit = current_thread()->user_address_limit;
    current_thread()->user_address_limit = ~0u;
    long fd = timer_fd_create_call(clock_id_realtime, 0);
    image_expect(fd >= 0);
    if (fd >= 0) {
        // Far ahead on the wall clock, so that only a clock change ends it.
        const timer_fd_setting armed = {0, 0, 0x7fff0000, 0};
        const timer_fd_setting off = {0, 0, 0, 0};
        u64 end = tick_count_read() + 150;
        u32 rounds = 0;
        // Before each call a clock change is left pending on this CPU, run at the next
        // interrupt's exit while the task is in and out of the list lock joining and leaving it.
        while (tick_count_read() < end) {
            for (int i = 0; i < 16; i++) {
                u32 flags = (i & 1) ? 0 : timer_fd_absolute | timer_fd_cancel_on_set;
                {
                    irq_guard g;
                    precise_clock_was_set_later();
                }
                image_expect_eq(timer_fd_settime_call(int(fd), flags, (i & 1) ? &off : &armed, nullptr), 0);
            }
            rounds++;
        }
        image_expect(rounds > 0);
        image_expect_eq(close_call(int(fd)), 0);
    }
    current_thread()->user_address_limit = saved_limit;
}

}  // namespace kern
