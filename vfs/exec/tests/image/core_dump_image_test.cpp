// Core dumps from a user program: the boot with "test.coredisk" has the root image as its RAM
// disk and an empty ext2 volume as the second IDE disk, where /bin/core_probe's crashing
// children leave their cores, and where the collector of piped dumps writes its copy
// (tools/run-core-dump-test.sh reads them with readelf and gdb).
#include "base/image_test.h"
#include "base/lib/string.h"
#include "vfs/exec/core_dump.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(core_probe_children_leave_cores_on_the_disk) {
    if (!image_booted_with("test.coredisk")) return;
    static const char* const argv[] = {"/bin/core_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/core_probe", argv, envp), 42 << 8);
}

// A pipe template with a limit on piped dumps: the dumper waits for the collector to read the
// dump to its end before it goes.
KERN_IMAGE_TEST(piped_cores_reach_the_collector_before_the_dumper_goes) {
    if (!image_booted_with("test.coredisk")) return;
    static const char* const argv[] = {"/bin/core_probe", "pipe", nullptr};
    static const char* const envp[] = {nullptr};
    strlcpy(core_name_template, "|/bin/core_collect %e", sizeof core_name_template);
    core_pipe_max = 1;
    image_expect_eq(probe_run("/bin/core_probe", argv, envp), 42 << 8);
    core_pipe_max = 0;
    strlcpy(core_name_template, "core", sizeof core_name_template);
}

}  // namespace kern
