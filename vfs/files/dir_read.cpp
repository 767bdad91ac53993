// Directory reading calls: records packed into the caller's buffer (64-bit and 32-bit
// layouts) or one entry per call.
#include "vfs/files/dir_read.h"

#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/user_record.h"
#include "vfs/names/path_walk.h"

namespace kern {

namespace {

// The caller's record, built in kernel memory and copied out whole. A name is at most 255
// bytes on every file system here; longer ones are refused rather than cut.
constexpr u32 record_max = 19 + 256 + 8;

int copy_out(void* user, const void* src, u32 len) { return copy_to_user_space(user, src, len) ? -efault : 0; }

// Stores an offset into the previous record's offset field (at byte 8 or byte 4).
int previous_offset_store(u8* previous, s64 offset, bool wide) {
    // A record's offset field tells where the entry after it starts, which is known only once that
    // entry arrives, so it is patched in afterwards. The 32-bit layout keeps the low 32 bits.
    if (wide) {
        u64 v = u64(offset);
        return copy_out(previous + 8, &v, 8);
    }
    u32 v = u32(offset);
    return copy_out(previous + 4, &v, 4);
}

int fill_packed(dir_fill_state* s, const char* name, int length, s64 offset, u64 number, u32 type, bool wide) {
    // The longest accepted name is 283 - 28 = 255 bytes. Its record takes 280 bytes in the 64-bit
    // layout and 268 in the 32-bit one, so both fit in rec.
    if (length < 0 || u32(length) > record_max - 28) {
        s->error = -einval;
        return -einval;
    }
    u32 nl = u32(length);
    u32 reclen = wide ? dir_record64_length(nl) : dir_record32_length(nl);
    // Set before the size test and left set after a success, because packed_call ignores it once a
    // record is stored. A buffer too small for the first record thus gives -einval, while a
    // directory that yields no entry leaves the initial 0.
    s->error = -einval;
    if (reclen > s->left) return -einval;
    if (!wide && number > 0xffffffffull) {
        s->error = -eoverflow;
        return -eoverflow;
    }
    // Zero filling supplies the name's terminator and keeps stale stack bytes out of the padding.
    // A three-byte name in the 64-bit layout takes 24 bytes, and bytes 22 and 23 stay zero.
    u8 rec[record_max] = {};
    if (wide) {
        record_put64(rec, number);
        record_put16(rec + 16, reclen);
        rec[18] = u8(type);
        memcpy(rec + 19, name, nl);
    } else {
        record_put32(rec, u32(number));
        record_put16(rec + 8, reclen);
        memcpy(rec + 10, name, nl);
        // The type sits in the last byte, behind the terminator: a three-byte name gives length
        // 16, terminator at 13, type at 15.
        rec[reclen - 1] = u8(type);
    }
    // The state advances only after both copies succeed, so a fault leaves the count at the
    // records already complete.
    if ((s->previous && previous_offset_store(s->previous, offset, wide)) || copy_out(s->current, rec, reclen)) {
        s->error = -efault;
        return -efault;
    }
    s->previous = s->current;
    s->left -= reclen;
    s->current += reclen;
    return 0;
}

long packed_call(u32 fd, void* user_buffer, u32 size, bool wide) {
    if (!user_range_ok(user_buffer, size)) return -efault;
    open_file* f = file_from_descriptor(fd);
    if (!f) return -ebadf;
    dir_fill_state s = {static_cast<u8*>(user_buffer), nullptr, size, 0};
    long r = dir_iterate(f, wide ? dir_fill_entry64 : dir_fill_entry, &s);
    if (r >= 0) r = s.error;
    // Stored records win over an error met later. The last one has no successor to patch it, so it
    // gets the file position. With size 100 and 52 bytes left the call returns 48.
    if (s.previous) r = previous_offset_store(s.previous, f->position, wide) ? -efault : long(size - s.left);
    file_put(f);
    return r;
}

}  // namespace

int dir_iterate(open_file* file, dir_fill_fn fill, void* state) {
    if (!file->ops || !file->ops->readdir) return -enotdir;
    if (int err = sechook_file_permission(file, 4)) return err;
    inode_record* inode = file->inode;
    if (int err = mutex_acquire_killable(&inode->mutex)) return err;
    int r = -enoent;
    // Tested under the mutex, since the directory may be marked dead while the caller waits for
    // it.
    if (!(inode->flags & inode_flag_dead)) {
        r = file->ops->readdir(file, state, fill);
        if (!(file->status_flags & file_status_no_atime)) access_time_touch(&file->path);
    }
    mutex_release(&inode->mutex);
    return r;
}

int dir_fill_entry64(void* state, const char* name, int length, s64 offset, u64 number, u32 type) {
    return fill_packed(static_cast<dir_fill_state*>(state), name, length, offset, number, type, true);
}

int dir_fill_entry(void* state, const char* name, int length, s64 offset, u64 number, u32 type) {
    return fill_packed(static_cast<dir_fill_state*>(state), name, length, offset, number, type, false);
}

int dir_fill_one(void* state, const char* name, int length, s64 offset, u64 number, u32) {
    auto* s = static_cast<dir_fill_one_state*>(state);
    // A second entry finds the result set and is refused, which limits the call to one record.
    if (s->result) return -einval;
    if (number > 0xffffffffull) {
        s->result = -eoverflow;
        return -eoverflow;
    }
    if (length < 0 || length > 255) {
        s->result = -einval;
        return -einval;
    }
    s->result = 1;
    u8 rec[10 + 256] = {};
    record_put32(rec, u32(number));
    record_put32(rec + 4, u32(offset));
    // This field holds the name's length, not the record's, and the offset stored above is the
    // entry's own, so nothing is patched later.
    record_put16(rec + 8, u32(length));
    memcpy(rec + 10, name, u32(length));
    if (copy_out(s->record, rec, 10 + u32(length) + 1)) {
        s->result = -efault;
        return -efault;
    }
    return 0;
}

long dir_entries_read64_call(u32 fd, void* user_buffer, u32 size) { return packed_call(fd, user_buffer, size, true); }

long dir_entries_read_call(u32 fd, void* user_buffer, u32 size) { return packed_call(fd, user_buffer, size, false); }

long readdir_old_call(u32 fd, void* user_record, u32) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f) return -ebadf;
    dir_fill_one_state s = {static_cast<u8*>(user_record), 0};
    long r = dir_iterate(f, dir_fill_one, &s);
    fd_put_light(f, needs_put);
    return s.result ? s.result : r;
}

}  // namespace kern
