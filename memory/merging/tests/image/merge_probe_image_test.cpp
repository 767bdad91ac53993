// Identical-page merging from a user program on four CPUs: the root boot runs /bin/merge_probe
// (its exit code names the line of the first failed check).
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(merge_probe_shares_equal_pages_and_breaks_sharing_on_write) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const argv[] = {"/bin/merge_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/merge_probe", argv, envp), 42 << 8);
}

}  // namespace kern
