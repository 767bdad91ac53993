// Block-I/O tracing on the real machine: in the boot with "test.coredisk" (an mke2fs volume as
// the second IDE disk), /bin/block_probe sets up a trace of /dev/hdb with the control
// request, reads known sectors with direct I/O and finds its reads in the channel files.
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(block_probe_finds_its_direct_reads_in_the_channel_files) {
    if (!image_booted_with("test.coredisk")) return;
    static const char* const argv[] = {"/bin/block_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/block_probe", argv, envp), 42 << 8);
}

}  // namespace kern
