// The open and close system calls: a descriptor reserved before the walk and filled after
// it (or given back), and close, which is never restarted.
#include "base/log.h"
#include "core/process/task_record.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/names/dir_notify.h"
#include "vfs/files/file_lock.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/inode.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"

namespace kern {

// Opens files by name and closes them by number in the process's descriptor table. The open calls
// funnel into open_by_name, which fetches the name, reserves a number, walks the path and installs
// the file last; a failed step gives back what the earlier ones took. close_call empties the slot
// under the table lock and then lets file_close flush the file, drop its POSIX locks and put the
// table's reference.
long open_by_name(int descriptor, const char* user_name, u32 flags, u16 mode) {
    open_request req;
    u32 lookup_flags;
    open_request_build(flags, mode, &req, &lookup_flags);
    char* name = user_name_fetch(user_name);
    if (is_err(name))
        return ptr_err(name);
    int fd = fd_alloc(0, flags);
    if (fd < 0) {
        path_name_free(name);
        return fd;
    }
    open_file* f = open_by_path_core(descriptor, name, &req, lookup_flags);
    if (is_err(f)) {
        fd_number_release(u32(fd));
        path_name_free(name);
        return ptr_err(f);
    }
    // The event goes out before the install, because from then on another thread sharing the table
    // can close the number and drop the file.
    fs_event_file_access(f, fs_event_opened);
    fd_slot_install(u32(fd), f);
    path_name_free(name);
    return fd;
}

long open_call(const char* user_name, int flags, int mode) {
    return open_by_name(descriptor_cwd, user_name, u32(flags), u16(mode));
}

long openat_call(int descriptor, const char* user_name, int flags, int mode) {
    return open_by_name(descriptor, user_name, u32(flags), u16(mode));
}

long creat_call(const char* user_name, int mode) {
    return open_call(user_name, int(open_create | open_truncate | 1), mode);
}

int file_close(open_file* f, descriptor_table* table) {
    if (!__atomic_load_n(&f->use_count, __ATOMIC_ACQUIRE)) {
        log_printf(KERN_ERR "VFS: close of a file nobody holds\n");
        return 0;
    }
    int r = 0;
    if (f->ops && f->ops->flush)
        r = f->ops->flush(f, table);
    if (!(f->mode & file_mode_path_only)) {
        dir_notify_flush(f, table);
        lock_posix_remove_on_close(f, table);
    }
    file_put(f);
    return r;
}

// A negative descriptor turns into a huge unsigned number and fails the size test. The slot is
// cleared under the lock, so of two threads closing the same number one gets the file and the
// other -ebadf.
long close_call(int descriptor) {
    descriptor_table* table = current_task()->files;
    u32 fd = u32(descriptor);
    spinlock_acquire(&table->lock);
    descriptor_array* a = table->current;
    open_file* f = fd < a->size ? a->files[fd] : nullptr;
    if (!f) {
        spinlock_release(&table->lock);
        return -ebadf;
    }
    __atomic_store_n(&a->files[fd], nullptr, __ATOMIC_RELEASE);
    a->close_on_exec[fd / 32] &= ~(1u << (fd % 32));
    a->open_bits[fd / 32] &= ~(1u << (fd % 32));
    // next_free can only move down here: closing 3 while it is 7 makes it 3, closing 9 leaves it
    // at 7.
    if (fd < table->next_free)
        table->next_free = fd;
    spinlock_release(&table->lock);
    int r = file_close(f, table);
    // The descriptor is already gone: a close is never restarted.
    if (r == -512 || r == -513 || r == -514 || r == -516)
        r = -eintr;
    return r;
}

}  // namespace kern
