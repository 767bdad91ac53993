// Memory running out in a 64 MB machine: the boot with "test.oom" runs /bin/oom_probe, whose
// holders of 8, 24 and 4 MB live while a fourth child allocates without end. The killer must
// take the 24 MB holder first and the allocator next; the probe's exit code names the first
// check that failed.
#include "base/delay.h"
#include "base/image_test.h"
#include "memory/pages/page_alloc.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(oom_probe_largest_task_dies_first) {
    if (!image_booted_with("test.oom")) return;
    static const char* const argv[] = {"/bin/oom_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/oom_probe", argv, envp), 42 << 8);
    // The victims' memory comes back through deferred frees after their ends; the cases after
    // this one count free pages, so wait until the count stops rising (at most two seconds).
    long last = -1;
    for (int i = 0; i < 100; i++) {
        long now = global_stat_read(stat_free_pages);
        if (now == last) break;
        last = now;
        delay_us(20000);
    }
}

}  // namespace kern
