// File mappings from a user program: the boot with "test.mapdisk" has the root image as its RAM
// disk and an empty ext2 volume as the second IDE disk; /bin/map_probe maps root files privately
// and a file of that volume shared (its exit code names the line of the first failed check;
// tools/run-map-disk-test.sh judges the volume afterwards).
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(map_probe_maps_root_files_private_and_a_disk_file_shared) {
    if (!image_booted_with("test.mapdisk")) return;
    static const char* const argv[] = {"/bin/map_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/map_probe", argv, envp), 42 << 8);
}

}  // namespace kern
