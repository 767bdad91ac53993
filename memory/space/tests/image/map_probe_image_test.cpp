// File mappings from a user program: the boot with "test.mapdisk" has the root image as its RAM
// disk and an empty ext2 volume as the second IDE disk; /bin/map_probe maps root files privately
// and a file of that volume shared (its exit code names the line of the first failed check;
// tools/run-map-disk-test.sh judges the volume afterwards).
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

KERN_IMAGE_TEST(map_probe_maps_root_files_private_and_a_disk_file_shared) {
    if (!image_booted_with("test.mapdisk")) return;
    static const char* const argv[] = {"/bin/map_probe", nullptr};
    static const char* const envp[] = {nullptr};
    user_helper_request* r = user_helper_prepare("/bin/map_probe", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (!r) return;
    user_helper_set_hooks(r, console_for_probe, nullptr, nullptr);
    image_expect_eq(user_helper_run(r, user_helper_mode_exit), 42 << 8);
}

}  // namespace kern
