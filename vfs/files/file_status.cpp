// File status: the generic fill from the inode, the three user layouts, the descriptor forms
// of the stat calls and the byte counters.
#include "vfs/files/file_status.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/identity_calls.h"
#include "core/process/task_record.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/user_record.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"

namespace kern {

s32 stat_old_warnings_left = 5;

namespace {

u32 id16(u32 id, u32 overflow) { return id > 0xffff ? overflow : id; }

bool old_device_fits(u32 d) { return device_major(d) <= 0xff && device_minor(d) <= 0xff; }

}  // namespace

void attr_fill(inode_record* inode, kernel_stat_record* r) {
    r->device = inode->sb ? inode->sb->device_number : 0;
    r->number = inode->number;
    r->mode = inode->mode;
    r->links = inode->link_count;
    r->user = inode->owner;
    r->group = inode->group;
    r->special_device = inode->device_number;
    r->size = inode_size_read(inode);
    r->access_time = inode->access_time;
    r->modify_time = inode->modify_time;
    r->change_time = inode->change_time;
    r->block_size = 1u << inode->block_bits;
    r->blocks = inode->blocks;
}

int attr_get(mount_record* mount, direntry* entry, kernel_stat_record* r) {
    if (int err = sechook_inode_getattr(mount, entry)) return err;
    inode_record* inode = entry->inode;
    if (inode->ops && inode->ops->getattr) return inode->ops->getattr(mount, entry, r);
    attr_fill(inode, r);
    return 0;
}

int stat_descriptor(u32 fd, kernel_stat_record* r) {
    open_file* f = file_from_descriptor_raw(fd);
    if (!f) return -ebadf;
    int err = attr_get(f->path.mount ? mount_of(f->path.mount) : nullptr, f->path.entry, r);
    file_put(f);
    return err;
}

int stat_layout_old(const kernel_stat_record* r, u8 (&out)[stat_old_size]) {
    if (r->number > 0xffff || r->links > 0xffff || r->size > 0x7fffffff) return -eoverflow;
    memset(out, 0, sizeof(out));
    record_put16(out + 0, device_encode_old(r->device));
    record_put16(out + 2, u32(r->number));
    record_put16(out + 4, r->mode);
    record_put16(out + 6, r->links);
    record_put16(out + 8, id16(r->user, overflow_uid));
    record_put16(out + 10, id16(r->group, overflow_gid));
    record_put16(out + 12, device_encode_old(r->special_device));
    record_put32(out + 16, u32(r->size));
    record_put32(out + 20, u32(r->access_time.seconds));
    record_put32(out + 24, u32(r->modify_time.seconds));
    record_put32(out + 28, u32(r->change_time.seconds));
    return 0;
}

int stat_layout_second(const kernel_stat_record* r, u8 (&out)[stat_second_size]) {
    if (!old_device_fits(r->device) || !old_device_fits(r->special_device)) return -eoverflow;
    if (r->number > 0xffffffffull || r->links > 0xffff || r->size > 0x7fffffff) return -eoverflow;
    memset(out, 0, sizeof(out));
    record_put32(out + 0, device_encode_old(r->device));
    record_put32(out + 4, u32(r->number));
    record_put16(out + 8, r->mode);
    record_put16(out + 10, r->links);
    record_put16(out + 12, id16(r->user, overflow_uid));
    record_put16(out + 14, id16(r->group, overflow_gid));
    record_put32(out + 16, device_encode_old(r->special_device));
    record_put32(out + 20, u32(r->size));
    record_put32(out + 24, r->block_size);
    record_put32(out + 28, u32(r->blocks));
    record_put32(out + 32, u32(r->access_time.seconds));
    record_put32(out + 36, u32(r->access_time.nanoseconds));
    record_put32(out + 40, u32(r->modify_time.seconds));
    record_put32(out + 44, u32(r->modify_time.nanoseconds));
    record_put32(out + 48, u32(r->change_time.seconds));
    record_put32(out + 52, u32(r->change_time.nanoseconds));
    return 0;
}

void stat_layout_large(const kernel_stat_record* r, u8 (&out)[stat_large_size]) {
    memset(out, 0, sizeof(out));
    record_put64(out + 0, device_encode_new(r->device));
    record_put32(out + 12, u32(r->number));
    record_put32(out + 16, r->mode);
    record_put32(out + 20, r->links);
    record_put32(out + 24, r->user);
    record_put32(out + 28, r->group);
    record_put64(out + 32, device_encode_new(r->special_device));
    record_put64(out + 44, u64(r->size));
    record_put32(out + 52, r->block_size);
    record_put64(out + 56, r->blocks);
    record_put32(out + 64, u32(r->access_time.seconds));
    record_put32(out + 68, u32(r->access_time.nanoseconds));
    record_put32(out + 72, u32(r->modify_time.seconds));
    record_put32(out + 76, u32(r->modify_time.nanoseconds));
    record_put32(out + 80, u32(r->change_time.seconds));
    record_put32(out + 84, u32(r->change_time.nanoseconds));
    record_put64(out + 88, r->number);
}

int stat_to_user_old(const kernel_stat_record* r, void* user_buffer) {
    s32 left = __atomic_load_n(&stat_old_warnings_left, __ATOMIC_RELAXED);
    if (left > 0) {
        __atomic_fetch_sub(&stat_old_warnings_left, 1, __ATOMIC_RELAXED);
        task_record* t = current_task();
        log_printf(KERN_WARNING "%.16s uses the oldest stat layout\n", t ? t->command_name : "?");
    } else if (left < 0) {
        __atomic_store_n(&stat_old_warnings_left, 0, __ATOMIC_RELAXED);
    }
    u8 out[stat_old_size];
    if (int err = stat_layout_old(r, out)) return err;
    return copy_to_user_space(user_buffer, out, sizeof(out)) ? -efault : 0;
}

int stat_to_user_second(const kernel_stat_record* r, void* user_buffer) {
    u8 out[stat_second_size];
    if (int err = stat_layout_second(r, out)) return err;
    return copy_to_user_space(user_buffer, out, sizeof(out)) ? -efault : 0;
}

int stat_to_user_large(const kernel_stat_record* r, void* user_buffer) {
    u8 out[stat_large_size];
    stat_layout_large(r, out);
    return copy_to_user_space(user_buffer, out, sizeof(out)) ? -efault : 0;
}

int fstat_old_call(u32 fd, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_descriptor(fd, &r)) return err;
    return stat_to_user_old(&r, user_buffer);
}

int fstat_call(u32 fd, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_descriptor(fd, &r)) return err;
    return stat_to_user_second(&r, user_buffer);
}

int fstat64_call(u32 fd, void* user_buffer) {
    kernel_stat_record r;
    if (int err = stat_descriptor(fd, &r)) return err;
    return stat_to_user_large(&r, user_buffer);
}

void inode_bytes_add_locked(inode_record* inode, u64 bytes) {
    inode->blocks += bytes >> 9;
    inode->bytes_in_last_block = u16(inode->bytes_in_last_block + (bytes & 511));
    if (inode->bytes_in_last_block > 511) {
        inode->blocks++;
        inode->bytes_in_last_block = u16(inode->bytes_in_last_block - 512);
    }
}

void inode_bytes_add(inode_record* inode, u64 bytes) {
    spinlock_guard g(&inode->lock);
    inode_bytes_add_locked(inode, bytes);
}

void inode_bytes_sub(inode_record* inode, u64 bytes) {
    spinlock_guard g(&inode->lock);
    inode->blocks -= bytes >> 9;
    if (inode->bytes_in_last_block < (bytes & 511)) {
        inode->blocks--;
        inode->bytes_in_last_block = u16(inode->bytes_in_last_block + 512);
    }
    inode->bytes_in_last_block = u16(inode->bytes_in_last_block - (bytes & 511));
}

u64 inode_bytes_get(inode_record* inode) {
    spinlock_guard g(&inode->lock);
    return (inode->blocks << 9) + inode->bytes_in_last_block;
}

void inode_bytes_set(inode_record* inode, u64 bytes) {
    inode->blocks = bytes >> 9;
    inode->bytes_in_last_block = u16(bytes & 511);
}

}  // namespace kern
