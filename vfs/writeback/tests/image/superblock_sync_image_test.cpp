// The periodic superblock sync: passes come every interval (on whole seconds) and stop once
// the interval is 0.
#include "base/image_test.h"
#include "base/sched_api.h"
#include "vfs/writeback/superblock_sync.h"
#include "vfs/writeback/writeback.h"

namespace kern {

namespace {
u32 passes() { return __atomic_load_n(&superblock_sync_passes, __ATOMIC_RELAXED); }
}  // namespace

KERN_IMAGE_TEST(superblock_sync_passes_come_each_interval_and_stop_when_it_is_zero) {
    if (!image_slow_cases_here()) return;
    u32 saved = writeback_interval_cs;
    writeback_interval_cs = 50;
    superblock_sync_timer_arm();
    u32 before = passes();
    // Passes on whole seconds: a second one shows the timer set itself again. A loaded host can
    // keep the thread from running between two of them (a wake-up while it writes is one pass),
    // so the wait is bounded by ten intervals rather than timed to two.
    for (u32 waited = 0; passes() - before < 2 && waited < 1000; waited += 10)
        sleep_timeout_uninterruptible(10);
    image_expect(passes() - before >= 2);
    // Off: the timer already set fires once more (within 1.5 s) and is not set again. Its pass
    // may still be under way after that: the count is taken once it has held for a second.
    writeback_interval_cs = 0;
    sleep_timeout_uninterruptible(150);
    u32 off = passes();
    for (u32 waited = 0; waited < 1000; waited += 100) {
        sleep_timeout_uninterruptible(100);
        if (passes() == off) break;
        off = passes();
    }
    sleep_timeout_uninterruptible(300);
    image_expect_eq(passes(), off);
    writeback_interval_cs = saved;
    superblock_sync_timer_arm();
}

}  // namespace kern
