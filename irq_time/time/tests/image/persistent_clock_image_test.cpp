// The wall time goes back to QEMU's CMOS clock once the clock is synchronised: the clock is
// stepped two minutes ahead, marked synchronised through the clock-adjustment core, and the
// chip then reads the new time; stepped again, it follows again once the write-back waiting
// its 11 minutes is taken back and queued anew. The write must land within half a tick of the
// half second, which only the instruction-counted boot keeps on a loaded host.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/sched_api.h"
#include "irq_time/time/clock_discipline.h"
#include "irq_time/time/timekeeping.h"
#include "sched/work/work_queue.h"
#include "x86/clocks/cmos_clock.h"

namespace kern {
namespace {

int set_synchronised(bool on) {
    // As a time daemon does: the status and small errors, else the growing maximum error
    // marks the clock unsynchronised again within a second.
    time_adjust_record rec{};
    rec.modes = adj_status | adj_max_error | adj_est_error;
    rec.status = on ? 0 : sta_unsync;
    return clock_discipline_adjust(&rec);
}

// Waits (up to 20 s of ticks) for the chip to read within 2 s of the wall time.
bool chip_follows() {
    for (int i = 0; i < 2000; i++) {
        s64 chip = cmos_time_read();
        s64 wall = wall_seconds();
        if (chip && chip - wall <= 2 && wall - chip <= 2) return true;
        sleep_timeout_uninterruptible(1);
    }
    return false;
}

KERN_IMAGE_TIMING_TEST(a_synchronised_clock_is_written_back_to_the_cmos_clock) {
    irq_enable();
    s64 chip0 = cmos_time_read();
    image_expect(chip0 != 0);
    if (!chip0) return;
    // The chip takes only minutes and seconds, so a write across an hour boundary is refused
    // (the hour would be left wrong): both steps go away from the nearer boundary, and the wall
    // time is put back unsynchronised at the end.
    s32 step_size = wall_seconds() % 3600 < 1800 ? 120 : -120;
    const s32 steps[] = {step_size, step_size};
    for (s32 step : steps) {
        time_spec now;
        wall_time_read(&now);
        now.seconds += step;
        image_expect_eq(wall_time_set(&now), 0);  // a step leaves the clock unsynchronised
        s64 chip = cmos_time_read();
        image_expect(chip - wall_seconds() >= 100 || wall_seconds() - chip >= 100);
        delayed_work_cancel_sync(&persistent_clock_sync_item);
        image_expect(set_synchronised(true) >= 0);
        image_expect(chip_follows());
    }
    image_expect_eq(set_synchronised(false), time_error);
    time_spec now;
    wall_time_read(&now);
    now.seconds -= 2 * step_size;
    image_expect_eq(wall_time_set(&now), 0);
}

}  // namespace
}  // namespace kern
