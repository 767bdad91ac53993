// A root program runs real-mode code in virtual-8086 episodes entered through both calls: the
// emulated flag instructions, a reflected interrupt and its return, the service bitmap's end
// and a halt's, and the refusals of bad blocks (the probe's exit code names a failed check).
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(vm86_probe_runs_real_mode_code_in_episodes) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const argv[] = {"/bin/vm86_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/vm86_probe", argv, envp), 42 << 8);
}

}  // namespace kern
