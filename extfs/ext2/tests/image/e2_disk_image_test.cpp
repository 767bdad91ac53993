// ext2 on QEMU's IDE disk: the boot with "test.ext2disk" has an empty mke2fs volume as the
// second disk of the primary channel; this case writes, renames and removes files on it and
// unmounts it. After QEMU exits the host checks the image with e2fsck -fn and debugfs
// (tools/run-ext2-disk-test.sh).
#include "extfs/tests/image/hdb_release.h"
#include "base/image_test.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "extfs/ext2/e2_inode.h"
#include "memory/cache/file_io.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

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

// Writes the pattern through the file's own write operation (the generic page-cache write
// over ext2's page operations), a chunk at a time, and reads it back the same way.
int write_pattern(mount_public* m, direntry* e, u32 bytes) {
    constexpr u32 chunk = 16384;
    char* buf = static_cast<char*>(sized_alloc(chunk, alloc_kernel));
    if (!buf)
        return -enomem;
    // The buffer is the kernel's: the copies take it as the caller's memory for this case.
    thread_record* self = current_thread();
    u32 saved_limit = self->user_address_limit;
    self->user_address_limit = 0xffffffff;
    path_pair p = {mount_hold(m), direntry_hold(e)};
    open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, e->inode->default_file_ops);
    int err = f ? 0 : -enomem;
    for (u32 pos = 0; !err && pos < bytes; pos += chunk) {
        u32 len = bytes - pos < chunk ? bytes - pos : chunk;
        for (u32 i = 0; i < len; ++i)
            buf[i] = pattern(pos + i);
        io_segment seg = {u32(uptr(buf)), len};
        async_request r;
        async_request_init_sync(&r, f, pos, 0);
        long n = f->ops->aio_write(&r, &seg, 1, pos);
        if (n != long(len))
            err = n < 0 ? int(n) : -eio;
    }
    for (u32 pos = 0; !err && pos < bytes; pos += chunk) {
        u32 len = bytes - pos < chunk ? bytes - pos : chunk;
        io_segment seg = {u32(uptr(buf)), chunk};
        async_request r;
        async_request_init_sync(&r, f, pos, 0);
        long n = f->ops->aio_read(&r, &seg, 1, pos);
        if (n != long(len))
            err = n < 0 ? int(n) : -eio - 1000;
        for (u32 i = 0; !err && i < len; ++i)
            if (buf[i] != pattern(pos + i))
                err = -eio;
    }
    if (f)
        file_put(f);
    else
        path_drop(&p);
    object_free(buf);
    self->user_address_limit = saved_limit;
    return err;
}

KERN_IMAGE_TEST(ext2_on_ide_disk_write_rename_remove) {
    if (!boot_command_line_has("test.ext2disk"))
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
        if (big && big->inode)
            image_expect_eq(write_pattern(m, big, 300000), 0);
        image_expect_eq(w->ops->rename(w, child(h, work, "file-03"), r, child(h, root, "moved")), 0);
        image_expect_eq(w->ops->unlink(w, child(h, work, "file-05")), 0);
        image_expect_eq(w->ops->mkdir(w, child(h, work, "sub"), 0755), 0);
        image_expect_eq(w->ops->rename(w, child(h, work, "sub"), r, child(h, root, "sub2")), 0);
        image_expect_eq(r->ops->symlink(r, child(h, root, "link"), "moved"), 0);
        image_expect_eq(r->ops->link(big, w, child(h, work, "big-again")), 0);
        image_expect_eq(r->ops->rmdir(r, child(h, root, "work")), -enotempty);
    }
    hdb_release_and_sync(m);
}

}  // namespace
}  // namespace kern
