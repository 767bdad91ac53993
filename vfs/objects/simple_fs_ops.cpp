// Library routines for simple file systems: statistics and status from the inode, the generic
// sync, bounded copies between buffers and user memory, and numeric attribute files (a number formatted on
// reads, parsed on writes).
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_status.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

int memfs_statfs_fill(direntry* entry, void* out) {
    auto* stats = static_cast<fs_stats_record*>(out);
    stats->type = entry->sb->magic;
    stats->block_size = 4096;
    stats->name_length = 255;
    return 0;
}

int memfs_getattr(mount_record*, direntry* entry, kernel_stat_record* stat) {
    inode_record* inode = entry->inode;
    attr_fill(inode, stat);
    stat->blocks = u64(inode->mapping ? inode->mapping->page_count : 0) * 8;
    return 0;
}

int file_sync_generic(open_file* file, s64 start, s64 end, int data_only) {
    inode_record* inode = file->inode;
    if (int err = mapping_writeout_wait_range(file->mapping ? file->mapping : inode->mapping, start, end)) return err;
    mutex_acquire(&inode->mutex);
    int r = mapping_buffers_sync(inode->mapping);
    u32 dirty = __atomic_load_n(&inode->state, __ATOMIC_ACQUIRE) & inode_dirty_all;
    if (dirty && (!data_only || (dirty & inode_dirty_datasync))) {
        int w = inode_write_now(inode, 1);
        if (!r) r = w;
    }
    mutex_release(&inode->mutex);
    return r;
}

long buffer_copy_to_user(void* user_to, u32 count, s64* position, const void* from, u32 available) {
    s64 pos = *position;
    if (pos < 0) return -einval;
    if (pos >= s64(available) || !count) return 0;
    if (count > available - u32(pos)) count = available - u32(pos);
    u32 left = copy_to_user_space(user_to, static_cast<const u8*>(from) + pos, count);
    if (left == count) return -efault;
    count -= left;
    *position = pos + count;
    return long(count);
}

long buffer_copy_from_user(void* to, u32 available, s64* position, const void* user_from, u32 count) {
    s64 pos = *position;
    if (pos < 0) return -einval;
    if (pos >= s64(available) || !count) return 0;
    if (count > available - u32(pos)) count = available - u32(pos);
    u32 left = copy_from_user_space(static_cast<u8*>(to) + pos, user_from, count);
    if (left == count) return -efault;
    count -= left;
    *position = pos + count;
    return long(count);
}

long buffer_copy_in_kernel(void* to, u32 count, s64* position, const void* from, u32 available) {
    s64 pos = *position;
    if (pos < 0) return -einval;
    if (pos >= s64(available)) return 0;
    if (count > available - u32(pos)) count = available - u32(pos);
    memcpy(to, static_cast<const u8*>(from) + pos, count);
    *position = pos + count;
    return long(count);
}

int numeric_attr_open(inode_record* inode, open_file* file, numeric_attr_get get, numeric_attr_set set,
                      const char* format) {
    auto* r = static_cast<numeric_attr_record*>(sized_alloc(sizeof(numeric_attr_record), alloc_kernel | alloc_zero));
    if (!r) return -enomem;
    r->get = get;
    r->set = set;
    r->data = inode->private_data;
    r->format = format;
    mutex_init(&r->lock);
    file->private_data = r;
    // Not seekable: no seek, no positional transfers.
    file->mode &= ~(file_mode_seekable | file_mode_pread | file_mode_pwrite);
    return 0;
}

int numeric_attr_release(inode_record*, open_file* file) {
    object_free(file->private_data);
    file->private_data = nullptr;
    return 0;
}

long numeric_attr_read(open_file* file, char* user_buffer, u32 length, s64* position) {
    auto* r = static_cast<numeric_attr_record*>(file->private_data);
    if (!r->get) return -eacces;
    if (int err = mutex_acquire_signalable(&r->lock)) return err;
    u32 size;
    long result = 0;
    if (*position == 0) {
        u64 value = 0;
        result = r->get(r->data, &value);
        if (!result) {
            // The format names a 64-bit conversion; the text is cut to the buffer.
            int n = snprintf(r->read_text, sizeof(r->read_text), r->format, static_cast<unsigned long long>(value));
            size = n < 0 ? 0 : u32(n) < sizeof(r->read_text) ? u32(n) : u32(sizeof(r->read_text) - 1);
        }
    } else {
        size = u32(strlen(r->read_text));
    }
    if (!result) result = buffer_copy_to_user(user_buffer, length, position, r->read_text, size);
    mutex_release(&r->lock);
    return result;
}

long numeric_attr_write(open_file* file, const char* user_buffer, u32 length, s64*) {
    auto* r = static_cast<numeric_attr_record*>(file->private_data);
    if (!r->set) return -eacces;
    if (int err = mutex_acquire_signalable(&r->lock)) return err;
    u32 n = length < sizeof(r->write_text) - 1 ? length : u32(sizeof(r->write_text) - 1);
    long result;
    if (copy_from_user_space(r->write_text, user_buffer, n)) {
        result = -efault;
    } else {
        r->write_text[n] = 0;
        const char* text = r->write_text;
        bool negative = *text == '-';
        u64 magnitude = 0;
        result = parse_uint64(text + (negative ? 1 : 0), 0, &magnitude);
        if (!result) {
            u64 value = negative ? u64(0) - magnitude : magnitude;
            result = r->set(r->data, value);
        }
        if (!result) result = long(length);
    }
    mutex_release(&r->lock);
    return result;
}

}  // namespace kern
