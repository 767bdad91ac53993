// The file-control call and its command table, and the descriptor-duplication calls.
#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_lock.h"
#include "vfs/names/dir_notify.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"

namespace kern {

namespace {

constexpr u32 settable_status = 0x44c00;   // append, non-blocking, direct I/O, no access time
constexpr u32 status_direct = 0x4000;
constexpr u32 inode_flag_append_only = 0x4;

// The duplicate gets a reference of its own, since fcntl_common drops the one it looked up. A
// start equal to the limit is already refused.
long dup_at_or_above(open_file* file, uptr start, u32 flags) {
    if (start >= task_limit_current(current_task(), resource_limit_open_files)) return -22;
    int fd = fd_alloc(u32(start), flags);
    if (fd < 0) return fd;
    // The reference comes before the install: once the slot is filled, another thread can close
    // the number and drop it.
    file_get(file);
    fd_slot_install(u32(fd), file);
    return fd;
}

// The refusals come first, so a rejected request leaves status_flags as they were.
long status_flags_set(int fd, open_file* file, u32 a) {
    inode_record* inode = file->inode;
    u32 now = file->status_flags;
    // The exclusive or picks out a change of the append bit; repeating the present setting is
    // allowed on an append-only inode.
    if (((a ^ now) & file_status_append) && inode && (inode->flags & inode_flag_append_only)) return -1;
    // Only turning the bit on needs ownership; keeping or clearing it does not.
    if ((a & file_status_no_atime) && !(now & file_status_no_atime) && inode && !inode_owner_or_privileged(inode))
        return -1;
    if ((a & status_direct) && !(file->mapping && file->mapping->ops && file->mapping->ops->direct_io)) return -22;
    if (file->ops && file->ops->check_flags)
        if (int e = file->ops->check_flags(int(a))) return e;
    // This runs before file->lock is taken, because async_notify_switch acquires that lock itself
    // and also sets or clears the async bit, which the mask below leaves alone.
    if (((a ^ now) & file_status_async) && file->ops && file->ops->fasync) {
        int e = file->ops->fasync(fd, file, (a & file_status_async) ? 1 : 0);
        if (e < 0) return e;
    }
    spinlock_guard g(&file->lock);
    // Bits outside the mask, such as the access mode, survive whatever the caller passes: 0x8002
    // with argument 0x801 becomes 0x8802. The lock keeps this read and write from losing an async
    // bit changed by the notification lists.
    file->status_flags = (file->status_flags & ~settable_status) | (a & settable_status);
    return 0;
}

// The user's record holds a type and a number. Its types 0, 1 and 2 are numbered differently from
// the owner_type constants, so they are translated here and back in owner_to_user.
long owner_from_user(open_file* file, const void* user) {
    s32 rec[2];
    if (copy_from_user_space(rec, user, sizeof(rec))) return -14;
    u32 type;
    switch (rec[0]) {
    case 0: type = owner_type_thread; break;
    case 1: type = owner_type_process; break;
    case 2: type = owner_type_group; break;
    default: return -22;
    }
    // The read section keeps the id found by the lookup alive until file_owner_set has taken its
    // own reference.
    rcu_reader_enter();
    process_id_record* id = nullptr;
    // Number 0 leaves id null, which removes the owner.
    if (rec[1]) {
        id = id_record_lookup_ns(rec[1], task_id_namespace(current_task()));
        if (!id) {
            rcu_reader_exit();
            return -3;
        }
    }
    int r = file_owner_set(file, id, type, 1);
    rcu_reader_exit();
    return r;
}

// The pair is gathered under the owner lock and copied out after its release, since a copy to user
// memory can fault and sleep.
long owner_to_user(open_file* file, void* user) {
    open_file_owner* o = &file->owner;
    s32 rec[2];
    rwlock_read_acquire(&o->lock);
    rec[1] = o->pid ? id_record_number_ns(static_cast<process_id_record*>(o->pid), task_id_namespace(current_task())) : 0;
    u32 type = o->id_type;
    rwlock_read_release(&o->lock);
    switch (type) {
    case owner_type_group: rec[0] = 2; break;
    case owner_type_process: rec[0] = 1; break;
    case owner_type_thread: rec[0] = 0; break;
    default: return -22;
    }
    return copy_to_user_space(user, rec, sizeof(rec)) ? -14 : 0;
}

long fcntl_common(int fd, u32 command, uptr argument, bool wide) {
    open_file* file = file_from_descriptor_raw(u32(fd));
    if (!file) return -9;
    long r;
    // A path-only file accepts just commands 0 to 3 and 0x406, and is refused before the security
    // hook is asked.
    if ((file->mode & file_mode_path_only) && command > 3 && command != 0x406)
        r = -9;
    else if (int e = sechook_file_fcntl(file, command, argument))
        r = e;
    else if (command == 12)
        r = wide ? lock_get_fcntl_large(file, reinterpret_cast<void*>(argument)) : -22;
    else if (command == 13 || command == 14)
        r = wide ? lock_set_fcntl_large(fd, file, int(command), reinterpret_cast<void*>(argument)) : -22;
    else
        r = fcntl_dispatch(fd, command, argument, file);
    // All branches meet here to drop the lookup's reference, so none of them may return early.
    file_put(file);
    return r;
}

}  // namespace

// The caller holds a reference to the file for the whole call; nothing here drops it.
long fcntl_dispatch(int fd, u32 command, uptr argument, open_file* file) {
    switch (command) {
    case 0: return dup_at_or_above(file, argument, 0);
    case 0x406: return dup_at_or_above(file, argument, open_flag_close_on_exec);
    case 1: {
        rcu_reader_enter();
        bool set = fd_cloexec_get(u32(fd));
        rcu_reader_exit();
        return set ? 1 : 0;
    }
    // Close-on-exec belongs to the descriptor number, not to the open file, so duplicates keep
    // separate settings.
    case 2: fd_cloexec_set(u32(fd), int(argument & 1)); return 0;
    case 3: return long(file->status_flags);
    case 4: return status_flags_set(fd, file, u32(argument));
    case 5: return lock_get_fcntl(file, reinterpret_cast<void*>(argument));
    case 6:
    case 7: return lock_set_fcntl(fd, file, int(command), reinterpret_cast<void*>(argument));
    case 8: return file_owner_set_pid(file, s32(argument), 1);
    case 9: return file_owner_pid_get(file);
    case 10:
        // The argument is unsigned, so a negative number is refused too. Signal 0 selects the
        // plain io_signal in io_signal_to_task.
        if (argument > 64) return -22;
        file->owner.signal = s32(argument);
        return 0;
    case 11: return file->owner.signal;
    case 15: return owner_from_user(file, reinterpret_cast<const void*>(argument));
    case 16: return owner_to_user(file, reinterpret_cast<void*>(argument));
    case 0x400: return lease_fcntl(fd, file, int(argument));
    case 0x401: return lease_query(file);
    case 0x402: return dir_notify_fcntl(fd, file, u32(argument));
    case 0x407:
    case 0x408: return pipe_resize(file, command, u32(argument));
    default: return -22;
    }
}

long fcntl_call(int fd, u32 command, uptr argument) { return fcntl_common(fd, command, argument, false); }
long fcntl64_call(int fd, u32 command, uptr argument) { return fcntl_common(fd, command, argument, true); }

long dup_call(int fd) {
    open_file* file = file_from_descriptor_raw(u32(fd));
    if (!file) return -9;
    int nfd = fd_alloc_lowest();
    if (nfd < 0) {
        file_put(file);
        return nfd;
    }
    // The slot takes over the reference from the lookup, so only the failure path puts the file.
    fd_slot_install(u32(nfd), file);
    return nfd;
}

long dup3_call(int old_fd, int new_fd, u32 flags) {
    if (flags & ~open_flag_close_on_exec) return -22;
    if (old_fd == new_fd) return -22;
    if (new_fd < 0 || old_fd < 0) return -9;
    descriptor_table* t = current_task()->files;
    spinlock_acquire(&t->lock);
    int grown = fd_table_expand(t, u32(new_fd));
    // Read after the expansion, which may have put a larger array in place.
    descriptor_array* a = t->current;
    open_file* file = u32(old_fd) < a->size ? a->files[old_fd] : nullptr;
    // A bad old descriptor is reported ahead of a failed expansion.
    if (!file) {
        spinlock_release(&t->lock);
        return -9;
    }
    if (grown < 0) {
        spinlock_release(&t->lock);
        return grown == -24 ? -9 : grown;
    }
    a = t->current;
    // Descriptor 37, for example, is bit 5 of word 1.
    u32 word = u32(new_fd) / 32, bit = 1u << (u32(new_fd) % 32);
    open_file* old = a->files[new_fd];
    if (!old && (a->open_bits[word] & bit)) {
        spinlock_release(&t->lock);
        return -16;   // an open in progress holds the number
    }
    file_get(file);
    // The release store lets lock-free lookups see a complete file behind the pointer.
    __atomic_store_n(&a->files[new_fd], file, __ATOMIC_RELEASE);
    a->open_bits[word] |= bit;
    // Both cases are written out, because the number may still carry the setting of the file it
    // replaces.
    if (flags & open_flag_close_on_exec)
        a->close_on_exec[word] |= bit;
    else
        a->close_on_exec[word] &= ~bit;
    spinlock_release(&t->lock);
    // Closing can sleep, so it waits until the spinlock is released.
    if (old) file_close(old, t);
    return new_fd;
}

long dup2_call(int old_fd, int new_fd) {
    // Equal numbers only test that the descriptor is open, whereas dup3_call refuses them. The
    // pointer is merely compared with null, so no reference is needed.
    if (old_fd == new_fd) {
        rcu_reader_enter();
        bool open = fd_slot_lookup_rcu(u32(old_fd)) != nullptr;
        rcu_reader_exit();
        return open ? new_fd : -9;
    }
    return dup3_call(old_fd, new_fd, 0);
}

}  // namespace kern
