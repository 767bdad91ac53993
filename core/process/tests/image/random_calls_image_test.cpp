// Random system calls from unprivileged processes (/bin/random_calls, in the boot with the root
// image as its RAM disk and "test.fuzz"): the program's exit code says whether a task stuck in
// uninterruptible sleep or outlived its SIGKILL; a kernel fault ends the boot as a failed case;
// no warning (nor any other taint) may appear while the calls go on, and the console keeps its
// level (an ordinary user once could turn it off, and every later line went unseen).
#include "base/image_test.h"
#include "core/log/kernel_log.h"
#include "core/log/taint.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(random_calls_at_uid_1000_leave_the_kernel_sound) {
    if (!image_booted_with("test.fuzz")) return;
    u32 taint_before = __atomic_load_n(&taint_bits, __ATOMIC_SEQ_CST);
    s32 level_before = console_level;
    static const char* const argv[] = {"/bin/random_calls", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/random_calls", argv, envp), 42 << 8);
    image_expect_eq(__atomic_load_n(&taint_bits, __ATOMIC_SEQ_CST), taint_before);
    s32 level_after = console_level, saved_after = saved_console_level;
    // The console comes back first, so that the failure lines are seen.
    console_level = level_before;
    saved_console_level = -1;
    image_expect_eq(level_after, level_before);
    image_expect_eq(saved_after, -1);
}

}  // namespace kern
