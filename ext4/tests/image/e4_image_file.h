#pragma once
// Helpers of the ext4 disk cases: boot-option numbers, a file of the volume written with a
// known pattern through its own write operation, then fsynced (the host compares debugfs's
// dump of it with the same pattern), and the unmount that leaves the disk written.
#include "base/image_test.h"
#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/inode/e4_inode.h"
#include "extfs/tests/image/hdb_release.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/async_request.h"
#include "vfs/block/block_device.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/cpu/boot_params.h"

namespace kern {

inline constexpr u32 e4_image_file_bytes = 300000;
inline char e4_image_pattern(u32 i) { return char('a' + (i * 7 + i / 1000) % 26); }

// The decimal number at the start of `v` (digits only).
inline u32 decimal(const char* v, u32 len) {
    u32 n = 0;
    for (u32 i = 0; i < len && v[i] >= '0' && v[i] <= '9'; ++i)
        n = n * 10 + u32(v[i] - '0');
    return n;
}

// The boot option's value as a number, 0 when it is absent.
inline u32 e4_image_option(const char* name) {
    u32 len = 0;
    const char* v = boot_option_value(command_line_copy, command_line_copy_size, name, &len);
    return v && len ? decimal(v, len) : 0;
}

// Writes `bytes` of the pattern through the file's write operation in uneven chunks, fsyncs,
// then hands the open file and a kernel buffer of 24 bytes or more to `then` (may be null).
inline void e4_image_file_write(mount_public* m, u32 ino, u32 bytes, void (*then)(open_file* f, char* buffer)) {
    inode_record* inode = e4_inode_get(m->sb, ino);
    image_expect(!is_err(inode));
    if (is_err(inode))
        return;
    constexpr u32 chunk = 12345;
    char* buf = static_cast<char*>(sized_alloc(chunk, alloc_kernel));
    image_expect(buf != nullptr);
    // The buffer is the kernel's: the copies take it as the caller's memory here.
    thread_record* self = current_thread();
    u32 saved_limit = self->user_address_limit;
    self->user_address_limit = 0xffffffff;
    path_pair p = {mount_hold(m), direntry_obtain_alias(inode)};
    open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, inode->default_file_ops);
    image_expect(f != nullptr);
    // Mounted with the defaults: delayed allocation, so write-back places the blocks.
    image_expect(inode->data.ops->write_pages == e4_delalloc_pages_write_out);
    if (f && buf) {
        if (f->ops->open)
            image_expect_eq(f->ops->open(inode, f), 0);
        for (u32 pos = 0; pos < bytes; pos += chunk) {
            u32 len = bytes - pos < chunk ? bytes - pos : chunk;
            for (u32 i = 0; i < len; ++i)
                buf[i] = e4_image_pattern(pos + i);
            io_segment seg = {u32(uptr(buf)), len};
            async_request r;
            async_request_init_sync(&r, f, pos, 0);
            image_expect_eq(f->ops->aio_write(&r, &seg, 1, pos), long(len));
        }
        image_expect_eq(f->ops->fsync(f, 0, 0x7fffffffffffffffll, 0), 0);
        if (then)
            then(f, buf);
    }
    if (f)
        file_put(f);
    self->user_address_limit = saved_limit;
    object_free(buf);
}

// Syncs and unmounts the volume on hdb, then writes the disk's cache out.
inline void e4_image_unmount(mount_public* m) {
    image_expect_eq(sync_filesystem_pass(m->sb, 0), 0);
    image_expect_eq(sync_filesystem_pass(m->sb, 1), 0);
    hdb_release_and_sync(m);
}

}  // namespace kern
