// ext4 on QEMU's IDE disk: the boot with "test.ext4disk=<rw>" has an mke2fs -t ext4 volume as
// the second disk of the primary channel. The case mounts it read-only and reads the root;
// with rw=1 it remounts writable, takes an inode and a few blocks in a handle and gives them
// back, freezes and thaws, syncs, and unmounts; with rw=0 the writable mount and remount must
// be refused (a checksummed volume). After QEMU exits the host checks the image with e2fsck
// -fn and dumpe2fs (tools/run-ext4-disk-test.sh). With "test.ext4file=<inode>" the case also
// writes that (empty) file through its file operations and fsyncs it; the host compares
// debugfs's dump of it with the pattern.
#include "base/image_test.h"
#include "ext4/tests/image/e4_image_file.h"
#include "base/lib/string.h"
#include "ext4/inode/e4_inode.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/remote_access.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "base/lib/boot_option.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/mount/e4_mount.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

// Flag requests through the file's own table (the caller's memory is `word`): no-dump is
// set and kept, the extents flag cannot be cleared, and the IDE disk cannot discard.
void control_requests_check(open_file* f, char* word) {
    constexpr u32 get_flags = 0x80046601, set_flags = 0x40046602, trim = 0xC0185879;
    auto* v = reinterpret_cast<u32*>(word);
    image_expect_eq(f->ops->ioctl(f, get_flags, uptr(v)), 0);
    u32 flags = *v;
    image_expect(flags & ext_iflag_extents);
    *v = flags | 0x40;
    image_expect_eq(f->ops->ioctl(f, set_flags, uptr(v)), 0);
    *v = (flags | 0x40) & ~ext_iflag_extents;
    image_expect_eq(f->ops->ioctl(f, set_flags, uptr(v)), -eopnotsupp);
    image_expect_eq(f->ops->ioctl(f, get_flags, uptr(v)), 0);
    image_expect_eq(*v, flags | 0x40);
    memset(word, 0, 24);
    image_expect_eq(f->ops->ioctl(f, trim, uptr(word)), -eopnotsupp);
}

// Writes the pattern into the file and fsyncs it, then sends it flag requests.
void file_write_check(mount_public* m, u32 ino) {
    e4_image_file_write(m, ino, e4_image_file_bytes, control_requests_check);
}

KERN_IMAGE_TEST(ext4_on_ide_disk_mount_remount_allocate) {
    u32 len = 0;
    const char* v = boot_option_value(command_line_copy, command_line_copy_size, "test.ext4disk", &len);
    if (!v || !len)
        return;
    bool rw = v[0] == '1';
    static char none[] = "";
    mount_public* m = fstype_mount_into(&e4_fs_type, sb_read_only, "hdb", none);
    image_expect(!is_err(m));
    if (is_err(m))
        return;
    superblock_record* sb = m->sb;
    image_expect(sb->root && mode_is_dir(sb->root->inode->mode));
    u32 flags = 0;
    if (!rw) {
        image_expect_eq(sb->ops->remount_fs(sb, &flags, none), -erofs);
        mount_release(m);
        mount_public* w = fstype_mount_into(&e4_fs_type, 0, "hdb", none);
        image_expect(is_err(w) && ptr_err(w) == -einval);
        if (!is_err(w))
            mount_release(w);
        return;
    }
    image_expect_eq(sb->ops->remount_fs(sb, &flags, none), 0);
    image_expect(!(sb->flags & sb_read_only));
    e4_fs_info* fs = e4_sb(sb);
    inode_record* root = sb->root->inode;
    journal2_handle* h = e4_handle_start(sb, 32);
    image_expect(!is_err(h));
    if (!is_err(h)) {
        s32 last = -1;
        s64 ino = e4_inode_bits_alloc(h, fs, 0, ext_root_inode, &last, false, 0, nullptr, 0, false);
        image_expect(ino > 0);
        int err = 0;
        e4_alloc_request req{root, 0, 16, 0, 0};
        u64 first = e4_alloc_blocks(h, &req, &err);
        image_expect_eq(err, 0);
        if (first)
            image_expect_eq(e4_blocks_free(h, root, first, req.length, 0), 0);
        if (ino > 0)
            image_expect_eq(e4_inode_bits_free(h, fs, u32(ino), false), 0);
        image_expect_eq(E4_HANDLE_STOP(h), 0);
    }
    u32 flen = 0;
    const char* fv = boot_option_value(command_line_copy, command_line_copy_size, "test.ext4file", &flen);
    if (fv && flen)
        file_write_check(m, decimal(fv, flen));
    if (sb->ops->freeze_fs) {
        image_expect_eq(sb->ops->freeze_fs(sb), 0);
        image_expect_eq(sb->ops->unfreeze_fs(sb), 0);
    }
    e4_image_unmount(m);
}

}  // namespace
}  // namespace kern
