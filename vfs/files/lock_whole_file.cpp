// Whole-file locks: one per open file (every descriptor sharing the open file shares it), taken
// and dropped by the whole-file lock call and released at the open file's last reference.
#include "base/assertion.h"
#include "base/sched_api.h"
#include "base/vfs_security_hooks.h"
#include "core/process/task_record.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

// Turns a lock command into a request record and settles it against the inode's lock list.
// whole_file_lock_call decodes the command, asks the security hook, and hands the request either
// to the file's own flock operation or to lock_whole_file_core. The core does not link the request
// into the held list but inserts a copy, so the caller keeps and frees the request.
// lock_release_on_close walks the same list when the open file goes away and drops what still
// names it.
constexpr u32 cmd_no_wait = 4;
constexpr u32 cmd_unlock = 8;
constexpr u8 share_bits = lock_type_share | lock_share_read | lock_share_write;
constexpr s16 refused = -1;
// The lock type of commands 1..8 (bit 4 removed): 1 shared, 2 exclusive, 8 unlock.
constexpr s16 command_types[8] = {lock_type_read, lock_type_write, refused, refused,
                                  refused,        refused,         refused, lock_type_unlock};

inode_record* inode_of(open_file* file) { return file->path.entry ? file->path.entry->inode : file->inode; }

void whole_file_fill(lock_record* r, open_file* file, u8 type, bool may_sleep) {
    r->flags = lock_flag_whole_file | (may_sleep ? lock_flag_sleep : 0);
    r->file = file;
    r->pid = current_task()->thread_group_id;
    r->start = 0;
    r->end = lock_offset_max;
    r->type = type;
}

}  // namespace

// Returns 0 when settled, -11 on a conflict without the sleep flag, and -2 for an unlock that
// found nothing when lock_flag_exists is set. With lock_flag_access it tests for a conflict and
// inserts nothing.
int lock_whole_file_core(open_file* file, lock_record* request) {
    lock_record** head = inode_lock_list(inode_of(file));
    bool access = request->flags & lock_flag_access;
    for (;;) {
        lock_record* fresh = nullptr;
        if (!access && request->type != lock_type_unlock) {
            // Allocated before the list lock is taken, because a kernel allocation may sleep and a
            // spinlock holder must not.
            fresh = lock_record_alloc();
            if (!fresh) return -12;
        }
        int result = 0;
        lock_record** position;
        lock_list_lock();
        if (!access) {
            bool found = false;
            for (position = head; *position; position = &(*position)->next) {
                lock_record* fl = *position;
                // Byte-range locks must come after the whole-file locks in the list: the scan ends
                // at the first one, and in the second scan that is where the new record goes.
                if (lock_is_range(fl)) break;
                if (lock_is_lease(fl) || fl->file != file) continue;
                if (fl->type == request->type) goto out;
                found = true;
                lock_entry_remove(position);
                break;
            }
            if (request->type == lock_type_unlock) {
                if (!found && (request->flags & lock_flag_exists)) result = -2;
                goto out;
            }
            if (found) {
                // A conversion is a release and a fresh request: others may get in between.
                lock_list_unlock();
                voluntary_resched();
                lock_list_lock();
            }
        }
        for (position = head; *position; position = &(*position)->next) {
            lock_record* fl = *position;
            if (lock_is_range(fl)) break;
            if (lock_is_lease(fl) || !lock_is_whole_file(fl) || fl->file == file) continue;
            if ((fl->type | request->type) & lock_type_share) continue;
            // Two shared locks coexist; a conflict needs at least one side to be exclusive.
            if (fl->type != lock_type_write && request->type != lock_type_write) continue;
            result = -11;
            if (request->flags & lock_flag_sleep) {
                result = 1;
                lock_block_insert(fl, request);
            }
            goto out;
        }
        if (!access) {
            lock_record_copy(fresh, request);
            lock_entry_insert(position, fresh);
            fresh = nullptr;
        }
    out:
        lock_list_unlock();
        lock_record_free(fresh);
        if (result != 1) return result;
        // Being woken does not grant the lock. The loop starts over with a new record and a full
        // scan, since another request may have got in first.
        if (lock_wait_unblocked(request, 0) < 0) {
            lock_list_lock();
            lock_block_remove(request);
            lock_list_unlock();
            return -512;
        }
    }
}

// On a file open for reading, command 5 is 1 plus the no-wait bit 4: plain becomes 1,
// command_types[0] gives a shared lock, and a conflict found by the core returns -11 at once.
// Command 3 maps to refused and gives -22.
long whole_file_lock_call(int fd, u32 command) {
    open_file* file = file_from_descriptor(u32(fd));
    if (!file) return -9;
    bool may_sleep = !(command & cmd_no_wait);
    u32 plain = command & ~cmd_no_wait;
    bool share = command & lock_type_share;
    long r = 0;
    u8 type = 0;
    if (!share && plain != cmd_unlock && !(file->mode & (file_mode_read | file_mode_write))) {
        r = -9;
    } else if (share) {
        type = u8(command & share_bits);
    } else if (plain < 1 || plain > 8 || command_types[plain - 1] == refused) {
        r = -22;
    } else {
        type = u8(command_types[plain - 1]);
    }
    lock_record* request = r ? nullptr : lock_record_alloc();
    if (!r && !request) r = -12;
    if (!r) {
        whole_file_fill(request, file, type, may_sleep);
        r = sechook_file_lock(file, type);
        if (!r) {
            if (file->ops && file->ops->flock)
                r = file->ops->flock(file, may_sleep ? lock_cmd_set_wait : lock_cmd_set, request);
            else
                r = lock_whole_file_core(file, request);
        }
    }
    lock_record_free(request);
    file_put(file);
    return r;
}

void lock_release_on_close(open_file* file) {
    inode_record* inode = inode_of(file);
    // An inode with no locks leaves here without taking the list lock.
    if (!inode || !__atomic_load_n(&inode->file_locks, __ATOMIC_ACQUIRE)) return;
    if (file->ops && file->ops->flock) {
        lock_record r;
        lock_record_init(&r);
        whole_file_fill(&r, file, lock_type_unlock, false);
        file->ops->flock(file, lock_cmd_set_wait, &r);
        if (r.ops && r.ops->release_private) r.ops->release_private(&r);
    }
    lock_list_lock();
    lock_record** position = inode_lock_list(inode);
    while (lock_record* fl = *position) {
        if (fl->file == file) {
            if (lock_is_lease(fl)) {
                lease_type_change(position, lock_type_unlock);
                continue;
            }
            // Byte-range locks went with the descriptor closes; one left would name a freed
            // file, so it goes too.
            KERN_ASSERT_WARN(!lock_is_range(fl));
            lock_entry_remove(position);
            // lock_entry_remove has already made *position name the next record, so advancing here
            // would skip one.
            continue;
        }
        position = &fl->next;
    }
    lock_list_unlock();
}

}  // namespace kern
