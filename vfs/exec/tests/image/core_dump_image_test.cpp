// Core dumps from a user program: the boot with "test.coredisk" has the root image as its RAM
// disk and an empty ext2 volume as the second IDE disk, where /bin/core_probe's crashing
// children leave their cores (tools/run-core-dump-test.sh reads them with readelf and gdb).
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(core_probe_children_leave_cores_on_the_disk) {
    if (!image_booted_with("test.coredisk")) return;
    static const char* const argv[] = {"/bin/core_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/core_probe", argv, envp), 42 << 8);
}

}  // namespace kern
