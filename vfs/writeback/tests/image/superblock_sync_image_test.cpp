// The periodic superblock sync: passes come every interval (on whole seconds) and stop once
// the interval is 0.
#include "base/image_test.h"
#include "base/sched_api.h"
#include "vfs/writeback/superblock_sync.h"
#include "vfs/writeback/writeback.h"

namespace kern {

KERN_IMAGE_TEST(superblock_sync_passes_come_each_interval_and_stop_when_it_is_zero) {
    u32 saved = writeback_interval_cs;
    writeback_interval_cs = 50;
    superblock_sync_timer_arm();
    u32 before = __atomic_load_n(&superblock_sync_passes, __ATOMIC_RELAXED);
    // Armed late in a second, the first pass comes 1.5 s on and the second at 2.5 s: waiting
    // just that long left the second pass's writing no time on a loaded host.
    sleep_timeout_uninterruptible(300);
    image_expect(__atomic_load_n(&superblock_sync_passes, __ATOMIC_RELAXED) - before >= 2);
    // Off: the timer already set fires once more and is not set again.
    writeback_interval_cs = 0;
    sleep_timeout_uninterruptible(150);
    u32 off = __atomic_load_n(&superblock_sync_passes, __ATOMIC_RELAXED);
    sleep_timeout_uninterruptible(200);
    image_expect_eq(__atomic_load_n(&superblock_sync_passes, __ATOMIC_RELAXED), off);
    writeback_interval_cs = saved;
    superblock_sync_timer_arm();
}

}  // namespace kern
