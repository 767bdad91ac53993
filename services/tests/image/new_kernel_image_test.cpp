// New kernels in the running system: /bin/image_probe loads a small kernel of ours through the
// load call as a restart target and as a crash kernel, with the call's refusals; in the jump
// boot it then restarts into it, and the small kernel's lines end the run.
#include "base/image_test.h"
#include "services/new_kernel_image.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(new_kernel_loads_through_the_call) {
    if (!image_booted_with("test.kernel_images")) return;
    image_expect_eq(crash_reserved_range.start, 0x4000000ull);
    image_expect_eq(crash_reserved_range.end, 0x4ffffffull);
    static const char* const argv[] = {"/bin/image_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/image_probe", argv, envp), 42 << 8);
    image_expect_eq(loaded_new_kernel == nullptr, true);
    image_expect_eq(loaded_crash_kernel == nullptr, true);
}

KERN_IMAGE_TEST(new_kernel_restart_enters_the_loaded_kernel) {
    if (!image_booted_with("test.kernel_jump")) return;
    static const char* const argv[] = {"/bin/image_probe", "jump", nullptr};
    static const char* const envp[] = {nullptr};
    // Only a failed check comes back.
    image_expect_eq(probe_run("/bin/image_probe", argv, envp), -1);
}

}  // namespace kern
