// Write-back to QEMU's IDE disk, one way per boot: "test.writeback.<way>" names it. The case
// makes /data on the empty ext2 volume of the second disk and syncs, so that the name is on
// the disk; turns the periodic pass off; writes a pattern into /data; then puts it on the
// disk by the named way and ends without unmounting. The range sync and data sync, which need
// not write the block map, overwrite a pattern already synced. After QEMU exits the host dumps /data
// with debugfs (tools/run-writeback-disk-test.sh): every way but "control" must have put the
// pattern there.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "extfs/ext2/e2_inode.h"
#include "memory/cache/file_io.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/rwsem.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/superblock_sync.h"
#include "vfs/writeback/sync_calls.h"
#include "vfs/writeback/writeback.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

constexpr u32 data_bytes = 200000;

// The byte at offset i of /data: the host recomputes it for shift 0.
char pattern(u32 i, u32 shift) { return char('a' + (i * 7 + i / 1000 + shift) % 26); }

direntry* lookup_child(direntry* parent, const char* name) {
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
    return e;
}

int write_pattern(open_file* f, u32 shift) {
    constexpr u32 chunk = 16384;
    char* buf = static_cast<char*>(sized_alloc(chunk, alloc_kernel));
    if (!buf)
        return -enomem;
    thread_record* self = current_thread();
    u32 saved_limit = self->user_address_limit;
    self->user_address_limit = 0xffffffff;  // the buffer is the kernel's
    int err = 0;
    for (u32 pos = 0; !err && pos < data_bytes; pos += chunk) {
        u32 len = data_bytes - pos < chunk ? data_bytes - pos : chunk;
        for (u32 i = 0; i < len; ++i)
            buf[i] = pattern(pos + i, shift);
        io_segment seg = {u32(uptr(buf)), len};
        async_request r;
        async_request_init_sync(&r, f, pos, 0);
        long n = f->ops->aio_write(&r, &seg, 1, pos);
        if (n != long(len))
            err = n < 0 ? int(n) : -eio;
    }
    self->user_address_limit = saved_limit;
    object_free(buf);
    return err;
}

const char* way() {
    static const char* const ways[] = {"fsync", "fdatasync", "sync", "range", "syncfs", "expiry", "control"};
    static char word[40];
    for (const char* w : ways) {
        strcpy(word, "test.writeback.");
        strcat(word, w);
        if (boot_command_line_has(word))
            return w;
    }
    return nullptr;
}

KERN_IMAGE_TEST(writeback_puts_data_on_the_ide_disk) {
    const char* w = way();
    if (!w)
        return;
    static char options[8] = "";
    mount_public* m = fstype_mount_into(&e2_fs_type, 0, "hdb", options);
    image_expect(!is_err(m));
    if (is_err(m))
        return;
    direntry* root = m->root;
    direntry* e = lookup_child(root, "data");
    image_expect(e != nullptr);
    if (!e)
        return;
    image_expect_eq(root->inode->ops->create(root->inode, e, 0100644, nullptr), 0);
    image_expect_eq(sync_call(), 0);
    u32 saved_interval = writeback_interval_cs, saved_expire = dirty_expire_cs;
    writeback_interval_cs = 0;

    path_pair p = {mount_hold(m), direntry_hold(e)};
    open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, e->inode->default_file_ops);
    image_expect(f != nullptr);
    if (!f) {
        path_drop(&p);
        return;
    }
    bool overwrite = !strcmp(w, "range") || !strcmp(w, "fdatasync");
    if (overwrite) {
        // Blocks and inode on the disk first: these ways then need only put the new data.
        image_expect_eq(write_pattern(f, 13), 0);
        image_expect_eq(file_sync_all(f, 0), 0);
    }
    image_expect_eq(write_pattern(f, 0), 0);
    superblock_record* sb = e->inode->sb;
    if (!strcmp(w, "fsync")) {
        image_expect_eq(file_sync_all(f, 0), 0);
    } else if (!strcmp(w, "fdatasync")) {
        image_expect_eq(file_sync_all(f, 1), 0);
    } else if (!strcmp(w, "sync")) {
        image_expect_eq(sync_call(), 0);
    } else if (!strcmp(w, "range")) {
        image_expect_eq(file_sync_range_flags(f, 0, 0x7fffffffffffffffll, 7), 0);
    } else if (!strcmp(w, "syncfs")) {
        rw_sem_read(&sb->umount_sem);
        image_expect_eq(fs_superblock_sync(sb), 0);
        rw_sem_release_read(&sb->umount_sem);
    } else if (!strcmp(w, "expiry")) {
        // Only the flusher's periodic pass, with the age lowered to a second.
        dirty_expire_cs = 100;
        writeback_interval_cs = 50;
        flusher_wake_background(sb->backing_device);
        sleep_timeout_uninterruptible(8 * 100);
    }
    writeback_interval_cs = saved_interval;
    dirty_expire_cs = saved_expire;
    superblock_sync_timer_arm();  // it stopped re-arming while the interval was 0
    file_put(f);
    direntry_put(e);
    // No unmount: the host reads what reached the disk.
}

}  // namespace
}  // namespace kern
