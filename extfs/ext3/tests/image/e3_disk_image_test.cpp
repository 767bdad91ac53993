// ext3 on QEMU's IDE disk: the boot with "test.ext3disk=<mode>,<grow>,<cut>,<synced>,<blocks>"
// has a mke2fs -t ext3 -d volume as the second disk of the primary channel, mounted here in
// that data mode. The case extends the file numbered <grow>, cuts <cut> to 1000 bytes, writes
// <synced>, sends <grow> the control requests of its window size and generation and asks the
// volume to grow to <blocks>, syncs, then unmounts. After QEMU exits the host checks the image with e2fsck
// -fn and debugfs (tools/run-ext3-disk-test.sh). Directories look nothing up yet, so files
// are named by inode number.
//
// The boot with "test.ext3kill=<w|r>,<mode>,<synced>,<busy>" is killed by the host: phase w
// writes and syncs <synced>, prints a marker line and then keeps overwriting, extending,
// truncating and committing <busy> until QEMU is killed under it; phase r, on the same disk,
// only mounts (which replays the log) and unmounts (tools/run-ext3-killed-test.sh).
#include "extfs/tests/image/hdb_release.h"
#include "base/image_test.h"
#include "base/lib/boot_option.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_device.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/cpu/boot_params.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// The byte at offset i of what the case writes: the host recomputes it.
char pattern(u32 i) { return char('a' + (i * 7 + i / 1000) % 26); }

int write_pattern(inode_record* inode, s64 from, u32 bytes) {
    file_mapping_record* mp = &inode->data;
    for (u32 done = 0; done < bytes;) {
        s64 at = from + done;
        u32 off = u32(at % page_size);
        u32 len = page_size - off < bytes - done ? page_size - off : bytes - done;
        page_record* page = nullptr;
        void* priv = nullptr;
        int err = mp->ops->write_begin(nullptr, mp, at, len, 0, &page, &priv);
        if (err)
            return err;
        char* p = static_cast<char*>(page_address(page)) + off;
        for (u32 i = 0; i < len; ++i)
            p[i] = pattern(u32(at) + i);
        int n = mp->ops->write_end(nullptr, mp, at, len, len, page, priv);
        if (n != int(len))
            return n < 0 ? n : -eio;
        done += len;
    }
    return 0;
}

u32 number_at(const char*& p, const char* end) {
    u32 v = 0;
    while (p < end && *p >= '0' && *p <= '9')
        v = v * 10 + u32(*p++ - '0');
    if (p < end && *p == ',')
        ++p;
    return v;
}

// The control requests through the device-control dispatch, as the system call reaches them.
void control_probe(mount_public* m, inode_record* inode, u32 blocks) {
    thread_record* self = current_thread();
    u32 saved_limit = self->user_address_limit;
    self->user_address_limit = 0xffffffff;
    direntry* e = direntry_obtain_alias(inode);
    image_expect(!is_err(e));
    if (is_err(e)) {
        self->user_address_limit = saved_limit;
        return;
    }
    path_pair p = {mount_hold(m), e};
    open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, inode->default_file_ops);
    image_expect(f != nullptr);
    if (f) {
        u32 v = 5000;
        image_expect_eq(ioctl_dispatch(f, -1, 0x40046606, uptr(&v)), 0);
        v = 0;
        image_expect_eq(ioctl_dispatch(f, -1, 0x80046605, uptr(&v)), 0);
        image_expect_eq(v, 1027u);
        v = 31337;
        image_expect_eq(ioctl_dispatch(f, -1, 0x40047602, uptr(&v)), 0);
        v = 0;
        image_expect_eq(ioctl_dispatch(f, -1, 0x80047601, uptr(&v)), 0);
        image_expect_eq(v, 31337u);
        image_expect_eq(ioctl_dispatch(f, -1, 0x40046699, uptr(&v)), -enotty);
        if (blocks)
            image_expect_eq(ioctl_dispatch(f, -1, 0x40046607, uptr(&blocks)), 0);
        file_put(f);
    } else {
        path_drop(&p);
    }
    self->user_address_limit = saved_limit;
}

// Mounts hdb in the data mode that the option names up to its next comma (stepped over).
mount_public* mount_in_mode(const char*& v, const char* end) {
    static char options[24];
    const char* mode = v;
    while (v < end && *v != ',')
        ++v;
    snprintf(options, sizeof options, "data=%.*s", int(v - mode), mode);
    if (v < end)
        ++v;
    mount_public* m = fstype_mount_into(&e3_fs_type, 0, "hdb", options);
    image_expect(!is_err(m));
    return is_err(m) ? nullptr : m;
}

// Sets a file's size through its attribute operation, as truncate does.
int size_set(mount_public* m, inode_record* inode, s64 size) {
    direntry e{};
    e.inode = inode;
    e.sb = m->sb;
    attr_change_request r{};
    r.valid = attr_size;
    r.size = size;
    return inode->ops->setattr(&e, &r);
}

KERN_IMAGE_TEST(ext3_on_ide_disk_write_extend_truncate) {
    u32 len = 0;
    const char* v = boot_option_value(command_line_copy, command_line_copy_size, "test.ext3disk", &len);
    if (!v)
        return;
    const char* end = v + len;
    mount_public* m = mount_in_mode(v, end);
    u32 grow = number_at(v, end), cut = number_at(v, end), synced = number_at(v, end), blocks = number_at(v, end);
    if (!m)
        return;
    inode_record* g = e3_inode_get(m->sb, grow);
    image_expect(!is_err(g));
    if (!is_err(g)) {
        image_expect_eq(write_pattern(g, inode_size_read(g), 200000), 0);
        control_probe(m, g, blocks);
    }
    inode_record* c = e3_inode_get(m->sb, cut);
    image_expect(!is_err(c));
    if (!is_err(c)) {
        image_expect_eq(size_set(m, c, 1000), 0);
        inode_put(c);
    }
    inode_record* s = e3_inode_get(m->sb, synced);
    image_expect(!is_err(s));
    if (!is_err(s)) {
        image_expect_eq(write_pattern(s, 0, 50000), 0);
        inode_put(s);
    }
    image_expect_eq(sync_filesystem_pass(m->sb, 0), 0);
    image_expect_eq(sync_filesystem_pass(m->sb, 1), 0);
    hdb_release_and_sync(m);
}

// Writing goes on until the host kills the boot; the bound only keeps a boot the host failed
// to kill from running for ever (and that boot fails).
constexpr u32 killed_rounds_max = 100000;
constexpr u32 killed_round_bytes = 128 * 1024;

KERN_IMAGE_TEST(ext3_killed_mid_write) {
    u32 len = 0;
    const char* v = boot_option_value(command_line_copy, command_line_copy_size, "test.ext3kill", &len);
    if (!v || len < 2)
        return;
    const char* end = v + len;
    char phase = *v;
    v += 2;
    mount_public* m = mount_in_mode(v, end);
    u32 synced = number_at(v, end), busy = number_at(v, end);
    if (!m)
        return;
    if (phase == 'w') {
        inode_record* s = e3_inode_get(m->sb, synced);
        image_expect(!is_err(s));
        if (!is_err(s)) {
            image_expect_eq(write_pattern(s, 0, 50000), 0);
            inode_put(s);
        }
        image_expect_eq(sync_filesystem_pass(m->sb, 0), 0);
        image_expect_eq(sync_filesystem_pass(m->sb, 1), 0);
        inode_record* b = e3_inode_get(m->sb, busy);
        image_expect(!is_err(b));
        if (is_err(b))
            return;
        // Overwrites and extensions, a truncation every fifth round (the orphan chain and
        // frees), a commit every third: a kill lands in data, log or home writes alike.
        for (u32 round = 0; round < killed_rounds_max; ++round) {
            if (round == 4)
                log_printf("ext3kill: writing after the sync\n");
            int err = write_pattern(b, s64(round % 8) * killed_round_bytes, killed_round_bytes);
            if (err) {
                image_expect_eq(err, 0);
                break;
            }
            if (round % 5 == 4) {
                err = size_set(m, b, s64(round * 4099 % (6 * killed_round_bytes)));
                if (err) {
                    image_expect_eq(err, 0);
                    break;
                }
            }
            if (round % 3 == 2)
                sync_filesystem_pass(m->sb, 1);
        }
        inode_put(b);
        image_expect(!"the host kills this boot while it writes");
    }
    // Phase r: the mount replayed the log; a clean unmount leaves nothing to recover.
    hdb_release_and_sync(m);
}

}  // namespace
}  // namespace kern
