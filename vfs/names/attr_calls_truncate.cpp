// Truncation by path and by descriptor.
#include "vfs/names/attr_calls.h"
#include "vfs/names/attr_change.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_lock.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"

namespace kern {

namespace {

// Changes a file's length by name or by descriptor, ending in truncate_core. The path form must
// establish everything itself: file type, mount write access, inode permission and writer access.
// The descriptor form relies on the file having been opened for writing. Both refuse append-only
// files and consult mandatory locks first.
constexpr u32 file_status_large = 0x8000;

s64 join64(u32 low, u32 high) { return s64(u64(high) << 32 | low); }

// A size change under mandatory locking needs the bytes between the old and new size free.
int truncate_mandatory_check(inode_record* inode, open_file* file, s64 length) {
    // Most files carry no locks, so the list pointer is tested first and the size is not read.
    if (!__atomic_load_n(&inode->file_locks, __ATOMIC_ACQUIRE) || !lock_mandatory_inode(inode)) return 0;
    s64 size = inode_size_read(inode);
    s64 low = size < length ? size : length;
    s64 high = size < length ? length : size;
    // Shrinking from 100 to 40 checks 60 bytes from 40; growing from 100 to 300 checks 200 bytes
    // from 100.
    return lock_mandatory_area(2, inode, file, low, high - low);
}

}  // namespace

int truncate_by_path(const char* user_name, s64 length) {
    if (length < 0)
        return -einval;
    path_pair path;
    if (int r = user_path_lookup(descriptor_cwd, user_name, lookup_follow, &path))
        return r;
    inode_record* inode = path.entry->inode;
    int r = 0;
    if (mode_is_dir(inode->mode))
        r = -eisdir;
    else if (!mode_is_regular(inode->mode))
        r = -einval;
    if (r == 0 && (r = mount_write_begin(path.mount)) == 0) {
        if ((r = inode_access_check(inode, may_write)) == 0 && (inode->flags & inode_flag_append))
            r = -eperm;
        if (r == 0) {
            // Writer access: a negative count means the file is being executed.
            s32 w = __atomic_load_n(&inode->writers, __ATOMIC_RELAXED);
            // A failed exchange reloads w, so the negative test is repeated on the fresh count
            // before each new attempt.
            do {
                if (w < 0) {
                    r = -etxtbsy;
                    break;
                }
            } while (!__atomic_compare_exchange_n(&inode->writers, &w, w + 1, false, __ATOMIC_ACQ_REL,
                                                  __ATOMIC_RELAXED));
            if (r == 0 && __atomic_load_n(&inode->file_locks, __ATOMIC_ACQUIRE)) {
                r = lease_break(inode, 1);
                if (!r) r = truncate_mandatory_check(inode, nullptr, length);
            }
            if (r == 0) {
                r = truncate_core(path.entry, length, 0, nullptr);
                __atomic_fetch_sub(&inode->writers, 1, __ATOMIC_RELEASE);
            }
        }
        mount_write_end(path.mount);
    }
    path_drop(&path);
    return r;
}

int ftruncate_core(int fd, s64 length, int small) {
    if (length < 0)
        return -einval;
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    // A file carrying this status flag is exempt from the 31-bit length limit, even through the
    // small call.
    if (f->status_flags & file_status_large)
        small = 0;
    int r = 0;
    inode_record* inode = f->path.entry ? f->path.entry->inode : nullptr;
    // The right to write comes from the open mode, not from the inode's present permissions, so a
    // later mode change doesn't stop the holder.
    if (!inode || !mode_is_regular(inode->mode) || !(f->mode & file_mode_write))
        r = -einval;
    else if (small && length > 0x7fffffff)
        r = -einval;
    else if (inode->flags & inode_flag_append)
        r = -eperm;
    else if ((r = truncate_mandatory_check(inode, f, length)) == 0)
        r = truncate_core(f->path.entry, length, attr_mtime | attr_ctime, f);
    file_put(f);
    return r;
}

long truncate_call(const char* name, s32 length) { return truncate_by_path(name, length); }
long truncate64_call(const char* name, u32 low, u32 high) { return truncate_by_path(name, join64(low, high)); }
long ftruncate_call(int fd, s32 length) { return ftruncate_core(fd, length, 1); }
long ftruncate64_call(int fd, u32 low, u32 high) { return ftruncate_core(fd, join64(low, high), 0); }

}  // namespace kern
