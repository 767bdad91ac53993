// Memory running out in a 64 MB machine: the boot with "test.oom" runs /bin/oom_probe, whose
// holders of 8, 24 and 4 MB live while a fourth child allocates without end. The killer must
// take the 24 MB holder first and the allocator next; the probe's exit code names the first
// check that failed.
#include "base/image_test.h"
#include "core/kernel/user_helper.h"
#include "vfs/exec/exec_init.h"

namespace kern {
namespace {

int console_for_probe(user_helper_request*, credentials*) {
    console_descriptors_open();
    return 0;
}

}  // namespace

KERN_IMAGE_TEST(oom_probe_largest_task_dies_first) {
    if (!image_booted_with("test.oom")) return;
    static const char* const argv[] = {"/bin/oom_probe", nullptr};
    static const char* const envp[] = {nullptr};
    user_helper_request* r = user_helper_prepare("/bin/oom_probe", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (!r) return;
    user_helper_set_hooks(r, console_for_probe, nullptr, nullptr);
    image_expect_eq(user_helper_run(r, user_helper_mode_exit), 42 << 8);
}

}  // namespace kern
