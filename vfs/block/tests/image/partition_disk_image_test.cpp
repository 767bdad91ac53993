// A partitioned second IDE disk (the "test.partdisk" boot): its table names a primary, an
// extended chain of two logical partitions and two bad primaries. The start-up scan must list
// exactly the good ones, a file system made inside logical partition 5 is mounted, written,
// frozen twice and thawed by the emergency thaw, and the last sector of logical partition 6 is
// written through its node, which ends there.
// After QEMU exits the host checks partition 5 with e2fsck -fn and the bytes around it
// (tools/run-partition-disk-test.sh).
#include "base/block/block_layer.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "extfs/ext2/e2_inode.h"
#include "base/sched_api.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/block/block_device_ioctl.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

constexpr u32 hdb = 3u << 20 | 64;

KERN_IMAGE_TEST(partitions_of_an_ide_disk_are_devices_of_their_own) {
    if (!image_booted_with("test.partdisk"))
        return;
    // hdb1 4096 sectors, hdb5 8192, hdb6 2048; the overlapping hdb3 and the too long hdb4 gone.
    block_partition_ident parts[48];
    u32 n = block_partitions_copy(parts, 48), mask = 0;
    for (u32 i = 0; i < n; i++) {
        if (parts[i].device_number < hdb || parts[i].device_number >= hdb + 64)
            continue;
        u32 p = parts[i].device_number - hdb;
        mask |= 1u << p;
        u64 want = p == 0 ? 32768 : p == 1 ? 4096 : p == 5 ? 8192 : p == 6 ? 2048 : 0;
        image_expect_eq(parts[i].sectors, want);
        if (p == 5)
            image_expect_eq(strcmp(parts[i].name, "hdb5"), 0);
    }
    image_expect_eq(mask, 0x63u);

    static char options[8] = "";
    mount_public* m = fstype_mount_into(&e2_fs_type, 0, "hdb5", options);
    image_expect(!is_err(m));
    if (!is_err(m)) {
        direntry* root = m->root;
        direntry* e = direntry_alloc_named(root, "written-in-a-partition");
        image_expect(e != nullptr);
        if (e) {
            image_expect_eq(root->inode->ops->create(root->inode, e, 0100644, nullptr), 0);
            direntry_put(e);
        }
        // Frozen twice through the device, then thawed as often by the emergency thaw, which
        // runs on the system work queue.
        block_device_record* held = m->sb->block_device;
        image_expect(block_device_freeze(held) == m->sb);
        image_expect(block_device_freeze(held) == m->sb);
        image_expect_eq(held->freeze_count, 2);
        image_expect(m->sb->frozen != 0);
        emergency_thaw_request();
        for (int i = 0; i < 500 && __atomic_load_n(&held->freeze_count, __ATOMIC_ACQUIRE); i++)
            sleep_timeout_uninterruptible(1);
        image_expect_eq(held->freeze_count, 0);
        image_expect_eq(m->sb->frozen, 0);
        mount_release(m);
    }

    open_file* f = open_by_kernel_path("/dev/hdb6", 2, 0);
    image_expect_eq(is_err(f) ? ptr_err(f) : 0, 0l);
    if (is_err(f))
        return;
    s64 size = f->ops->seek(f, 0, 2);
    image_expect_eq(size, s64(2048) * 512);
    u64 bytes = 0;
    {
        kernel_address_limit_guard kernel_pointers;
        image_expect_eq(f->ops->ioctl(f, blk_ioctl_size_bytes, uptr(&bytes)), 0l);
    }
    image_expect_eq(bytes, u64(size));
    static u8 mark[512];
    memset(mark, 0x6b, sizeof mark);
    s64 pos = size - 512;
    image_expect_eq(kernel_write(f, mark, 512, &pos), 512l);
    pos = size;
    image_expect_eq(kernel_write(f, mark, 512, &pos), long(-enospc));  // nothing past its end
    image_expect_eq(f->ops->fsync(f, 0, size - 1, 0), 0);
    file_put(f);
    block_device_record* dev = block_device_get_by_number(hdb + 5);
    if (dev) {
        image_expect_eq(block_device_sync(dev), 0);
        block_device_put(dev);
    }
}

}  // namespace
}  // namespace kern
