// Two machines on one protected ext4 volume (tools/run-ext4-mmp-test.sh): QEMU's second disk
// holds an `mke2fs -O mmp` volume followed by one 4 KiB block the host writes to. The boot
// with "test.ext4mmp=first" mounts the volume writable, says so on the console and keeps it
// until the host writes "release" into that block, then unmounts; "busy" is a second machine
// whose writable mount must be refused meanwhile; "free" one whose mount must succeed after
// the first unmounted.
#include "base/image_test.h"
#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/mount/e4_mount.h"
#include "extfs/tests/image/hdb_release.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/mount.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

// The host's word in the block just past the volume, read from the disk each time (the host
// writes the file behind this machine's cache).
bool host_released(e4_fs_info* fs) {
    block_buffer* b = buffer_get(fs->device, e4_blocks_count(fs), fs->block_size);
    if (!b)
        return false;
    buffer_lock(b);
    bb_clear(b, bb_up_to_date);
    buffer_read_submit_wait(b);
    bool yes = bb_test(b, bb_up_to_date) && !memcmp(buffer_address(b), "release", 7);
    buffer_release(b);
    return yes;
}

KERN_IMAGE_TEST(ext4_mmp_second_machine) {
    u32 len = 0;
    const char* v = boot_option_value(command_line_copy, command_line_copy_size, "test.ext4mmp", &len);
    if (!v || !len)
        return;
    static char none[] = "";
    mount_public* m = fstype_mount_into(&e4_fs_type, 0, "hdb", none);
    if (len == 4 && !memcmp(v, "busy", 4)) {
        image_expect(is_err(m));
        if (!is_err(m))
            mount_release(m);
        log_printf("ext4 mmp: busy mount %s\n", is_err(m) ? "refused" : "ACCEPTED");
        return;
    }
    image_expect(!is_err(m));
    if (is_err(m))
        return;
    e4_fs_info* fs = e4_sb(m->sb);
    image_expect(fs->mmp_thread != nullptr);
    if (len == 5 && !memcmp(v, "first", 5)) {
        log_printf("ext4 mmp: first mounted\n");
        // Bounded only so that a lost host cannot keep the boot for ever.
        bool released = false;
        for (int i = 0; i < 900 && !released; i++) {
            sleep_timeout_uninterruptible(100);
            released = host_released(fs);
        }
        image_expect(released);
    }
    hdb_release_and_sync(m);
    log_printf("ext4 mmp: %.*s unmounted\n", int(len), v);
}

}  // namespace
}  // namespace kern
