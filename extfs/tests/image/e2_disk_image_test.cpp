// ext2 on QEMU's IDE disk: the boot with "test.ext2disk" has an empty mke2fs volume as the
// second disk of the primary channel; this case writes, renames and removes files on it and
// unmounts it. After QEMU exits the host checks the image with e2fsck -fn and debugfs
// (tools/run-ext2-disk-test.sh).
#include "base/image_test.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "extfs/e2_inode.h"
#include "memory/high_map.h"
#include "memory/page_alloc.h"
#include "vfs/block_device.h"
#include "vfs/direntry.h"
#include "vfs/mount.h"
#include "x86/boot_params.h"

namespace kern {
namespace {

// Runs one in-image case that drives ext2 through its inode operation tables rather than through
// system calls. The case runs only when the boot command line carries its word. It mounts "hdb",
// looks every name up through child(), and parks each entry reference in a held_entries object
// whose scope closes before the unmount. write_pattern() fills one file through the page cache.
// The disk's own cache is synced last, after the unmount has added its writes to it.
bool command_line_has(const char* word) {
    size_t len = strnlen(command_line_copy, command_line_copy_size), wl = strlen(word);
    for (size_t i = 0; i + wl <= len; i++)
        if ((i == 0 || command_line_copy[i - 1] == ' ') && !memcmp(command_line_copy + i, word, wl) &&
            (i + wl == len || command_line_copy[i + wl] == ' '))
            return true;
    return false;
}

// Collects entry references so that no call site has to drop its own. They go back newest first,
// so an entry is dropped before the parent looked up ahead of it. The case below takes 53, well
// within the 128 slots.
struct held_entries {
    direntry* list[128];
    u32 n = 0;
    ~held_entries() {
        while (n)
            direntry_put(list[--n]);
    }
    direntry* keep(direntry* e) {
        if (n < 128)
            list[n++] = e;
        return e;
    }
};

// The entry of the name under parent (negative when absent), or null.
direntry* child(held_entries& h, direntry* parent, const char* name) {
    direntry* e = direntry_alloc_named(parent, name);
    if (!e)
        return nullptr;
    // Lookup has three outcomes: an error, null when the new entry e itself was filled in, or
    // another entry that replaces e. In the first and last, the reference on e must be dropped
    // here.
    direntry* r = parent->inode->ops->lookup(parent->inode, e, nullptr);
    if (is_err(r)) {
        direntry_put(e);
        return nullptr;
    }
    if (r) {
        direntry_put(e);
        e = r;
    }
    return h.keep(e);
}

// The byte at offset i of the big file: the host recomputes it.
char pattern(u32 i) { return char('a' + (i * 7 + i / 1000) % 26); }

int write_pattern(inode_record* inode, u32 bytes) {
    file_mapping_record* m = &inode->data;
    for (u32 pos = 0; pos < bytes;) {
        // Each round stops at a page boundary, because write_begin hands back a single page. With
        // 4096-byte pages, 300000 bytes take 73 full rounds and a last one of 992 bytes.
        u32 off = pos % page_size, len = page_size - off < bytes - pos ? page_size - off : bytes - pos;
        page_record* page = nullptr;
        void* priv = nullptr;
        if (int err = m->ops->write_begin(nullptr, m, pos, len, 0, &page, &priv))
            return err;
        // The page may lie in high memory without a lasting kernel address, so it is mapped just
        // for the fill.
        char* p = static_cast<char*>(high_page_map(page));
        for (u32 i = 0; i < len; ++i)
            p[off + i] = pattern(pos + i);
        high_page_unmap(page);
        if (m->ops->write_end(nullptr, m, pos, len, len, page, priv) != int(len))
            return -eio;
        pos += len;
    }
    return 0;
}

KERN_IMAGE_TEST(ext2_on_ide_disk_write_rename_remove) {
    if (!command_line_has("test.ext2disk"))
        return;
    static char options[8] = "";
    mount_public* m = fstype_mount_into(&e2_fs_type, 0, "hdb", options);
    image_expect(!is_err(m));
    if (is_err(m))
        return;
    {
        held_entries h;
        direntry* root = m->root;
        inode_record* r = root->inode;
        image_expect_eq(r->ops->mkdir(r, child(h, root, "work"), 0755), 0);
        // Looked up afresh, so the entry comes from what mkdir put in the directory. A negative
        // entry here would mean the new name can't be found.
        direntry* work = child(h, root, "work");
        image_expect(work && work->inode);
        if (!work || !work->inode)
            return;
        inode_record* w = work->inode;
        char name[32];
        for (int i = 0; i < 40; ++i) {
            snprintf(name, sizeof name, "file-%02d", i);
            image_expect_eq(w->ops->create(w, child(h, work, name), 0100644, nullptr), 0);
        }
        image_expect_eq(r->ops->create(r, child(h, root, "big"), 0100644, nullptr), 0);
        direntry* big = child(h, root, "big");
        image_expect(big && big->inode);
        // Twelve direct blocks hold at most 49152 bytes with 4096-byte blocks, so this size also
        // exercises indirect blocks.
        if (big && big->inode)
            image_expect_eq(write_pattern(big->inode, 300000), 0);
        image_expect_eq(w->ops->rename(w, child(h, work, "file-03"), r, child(h, root, "moved")), 0);
        image_expect_eq(w->ops->unlink(w, child(h, work, "file-05")), 0);
        image_expect_eq(w->ops->mkdir(w, child(h, work, "sub"), 0755), 0);
        // Moving a directory to another parent must also change its ".." entry and both parents'
        // link counts, which a file's move does not.
        image_expect_eq(w->ops->rename(w, child(h, work, "sub"), r, child(h, root, "sub2")), 0);
        image_expect_eq(r->ops->symlink(r, child(h, root, "link"), "moved"), 0);
        image_expect_eq(r->ops->link(big, w, child(h, work, "big-again")), 0);
        // Still holds 39 names: 40 files less the moved and the removed one, plus "big-again".
        image_expect_eq(r->ops->rmdir(r, child(h, root, "work")), -enotempty);
    }
    mount_release(m);
    // Major 3, minor 64 in a number with 20 minor bits: the second disk of the first IDE channel.
    block_device_record* dev = block_device_get_by_number(3u << 20 | 64);
    image_expect(dev != nullptr);
    if (dev) {
        image_expect_eq(block_device_sync(dev), 0);
        block_device_put(dev);
    }
}

}  // namespace
}  // namespace kern
