// The root mounted at start-up: the boot with "test.rootmount" hands over the root image that
// tools/mkroot.sh made (user programs and device nodes) as the RAM disk, with root=/dev/ram0 ro,
// mounted over the first (in-memory) root.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "core/identity/namespace_set.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/root_device.h"
#include "vfs/objects/superblock.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

// The inode of a name under dir, held by the returned entry (put by the caller), or null.
direntry* lookup(direntry* dir, const char* name) {
    direntry* e = direntry_alloc_named(dir, name);
    if (!e)
        return nullptr;
    direntry* r = dir->inode->ops->lookup(dir->inode, e, nullptr);
    if (is_err(r)) {
        direntry_put(e);
        return nullptr;
    }
    if (r) {
        direntry_put(e);
        e = r;
    }
    return e;
}

// A name the in-memory instance holds only in the entry cache, held (put by the caller), or null.
direntry* cached(direntry* dir, const char* name) {
    name_record n = name_record_of(name);
    return direntry_lookup(dir, &n);
}

KERN_IMAGE_TEST(root_mounted_from_the_ram_disk_image) {
    if (!boot_command_line_has("test.rootmount"))
        return;
    path_pair root = initial_fs_context.root;
    image_expect(root.mount && root.entry);
    if (!root.mount || !root.entry)
        return;
    image_expect_eq(root.mount->sb->magic, 0xEF53u);
    image_expect((root.mount->sb->flags & sb_read_only) != 0);
    image_expect_eq(root.mount->sb->device_number, 1u << 20);
    direntry* dev = lookup(root.entry, "dev");
    image_expect(dev && dev->inode && mode_is_dir(dev->inode->mode));
    if (dev && dev->inode) {
        direntry* console = lookup(dev, "console");
        image_expect(console && console->inode);
        if (console && console->inode) {
            image_expect_eq(console->inode->mode & inode_mode_type_mask, inode_mode_char_device);
            image_expect_eq(console->inode->device_number, 5u << 20 | 1);
        }
        if (console)
            direntry_put(console);
    }
    if (dev)
        direntry_put(dev);
    // The volume was moved over the first root: it sits on the in-memory instance's root,
    // which is the name space's root and keeps /dev/root (the root device) and the mount
    // directory, hidden under the volume.
    const mount_record* m = mount_of(root.mount);
    image_expect(m->ns && m->ns == initial_namespace_set.mount_ns);
    mount_record* first = m->ns ? m->ns->root : nullptr;
    image_expect(first && first != m && m->parent == first);
    if (first && first != m && m->parent == first) {
        image_expect_eq(first->pub.sb->magic, ramstore_magic);
        image_expect(m->mountpoint == first->pub.root);
        image_expect(initial_fs_context.pwd.mount == root.mount && initial_fs_context.pwd.entry == root.entry);
        direntry* first_dev = cached(first->pub.root, "dev");
        direntry* node = first_dev && first_dev->inode ? cached(first_dev, "root") : nullptr;
        image_expect(node && node->inode);
        if (node && node->inode) {
            image_expect_eq(node->inode->mode & inode_mode_type_mask, inode_mode_block_device);
            image_expect_eq(node->inode->device_number, 1u << 20);
        }
        if (node)
            direntry_put(node);
        if (first_dev)
            direntry_put(first_dev);
        direntry* dir = cached(first->pub.root, root_mount_dir + 1);
        image_expect(dir && dir->inode && mode_is_dir(dir->inode->mode));
        if (dir)
            direntry_put(dir);
    }
    // A merged /usr: /sbin and /bin are links to the directories under /usr.
    direntry* usr = lookup(root.entry, "usr");
    image_expect(usr && usr->inode && mode_is_dir(usr->inode->mode));
    for (const char* d : {"sbin", "bin"}) {
        direntry* e = lookup(root.entry, d);
        image_expect(e && e->inode && mode_is_link(e->inode->mode));
        direntry* real = usr && usr->inode ? lookup(usr, d) : nullptr;
        image_expect(real && real->inode && mode_is_dir(real->inode->mode));
        if (real)
            direntry_put(real);
        if (e)
            direntry_put(e);
    }
    if (usr)
        direntry_put(usr);
}

}  // namespace
}  // namespace kern
