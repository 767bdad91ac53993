// File events from a user program: the boot with "test.watchdisk" has the root image as its RAM
// disk and a small ext2 volume as the second IDE disk, which /bin/watch_probe mounts for each
// case (its exit code names the line of the first failed check; tools/run-watch-disk-test.sh
// judges the volume afterwards).
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(watch_probe_watches_an_ext2_volume) {
    if (!image_booted_with("test.watchdisk")) return;
    static const char* const envp[] = {nullptr};
    for (const char* c : {"watch", "dirsig", "splice", "direct", "aio", "unmount"}) {
        const char* const argv[] = {"/bin/watch_probe", c, nullptr};
        image_expect_eq(probe_run("/bin/watch_probe", argv, envp), 42 << 8);
    }
}

}  // namespace kern
