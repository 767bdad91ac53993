// Watches under load from user processes (the boot with the root image mounted): one-shot
// watches added while writes deliver them, processes exiting with watch instances open while
// others make events and remove watches, and random calls of that kind. /bin/watch_stress fails
// a case when a child is not reaped in time; a kernel fault ends the boot.
#include "base/image_test.h"
#include "vfs/events/notify.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(watch_stress_one_shots_and_exits_under_load) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const envp[] = {nullptr};
    for (const char* c : {"oneshot", "exits", "random"}) {
        const char* const argv[] = {"/bin/watch_stress", c, "5000", nullptr};
        image_expect_eq(probe_run("/bin/watch_stress", argv, envp), 42 << 8);
        // Every process is gone: no reader may be left in the marks' domain.
        image_expect_eq(sleepable_rcu_readers(&notify_mark_domain, 0), 0);
        image_expect_eq(sleepable_rcu_readers(&notify_mark_domain, 1), 0);
    }
}

}  // namespace kern
