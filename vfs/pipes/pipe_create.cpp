// The internal pipe file system and the two open files of a new anonymous pipe.
#include "base/lib/list.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "vfs/files/descriptor_table.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_render.h"
#include "vfs/pipes/pipe.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Builds anonymous pipes on an internal file system that is mounted when the first pipe needs it.
// The write end is made first, together with the inode, the pipe record and the directory entry;
// the read end then shares its path. pipe_flags_call joins the two, reserves both descriptor
// numbers before installing either file, and copies the numbers to the user last. Each failure
// undoes the steps taken so far, so the order of construction decides what the error paths must
// release.
char* pipe_entry_name(direntry* entry, char* buffer, int length) {
    return direntry_dynamic_name(entry, buffer, length, "pipe:[%u]", entry->inode->number);
}

const direntry_ops pipe_entry_ops = {
    .name_generator = pipe_entry_name,
};

direntry* pipe_fs_mount(fs_type_record* type, u32, const char*, void*) {
    return memfs_mount_pseudo(type, "pipe:", nullptr, &pipe_entry_ops, pipe_fs_magic);
}

fs_type_record pipe_fs_type = {
    .name = "pipefs",
    .flags = 0,
    .mount = pipe_fs_mount,
    .kill_sb = sb_kill_anonymous,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(pipe_fs_type.superblocks),
};

mount_public* pipe_mount;

// Mounted at the first pipe: start-up order then does not matter.
mount_public* pipe_mount_get() {
    mount_public* m = __atomic_load_n(&pipe_mount, __ATOMIC_ACQUIRE);
    if (m) return m;
    m = mount_internal(&pipe_fs_type, nullptr);
    // A failed mount is not stored, so the next pipe tries again.
    if (is_err(m)) return nullptr;
    mount_public* expected = nullptr;
    // Two first callers may both mount. The exchange lets one win; the loser unmounts its own copy
    // and returns the winner's, which the failed exchange has left in expected.
    if (!__atomic_compare_exchange_n(&pipe_mount, &expected, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        unmount_internal(m);
        return expected;
    }
    return m;
}

}  // namespace

void pipe_fs_init() {
    // Host tests start with fresh mount tables: forget the last test's mount.
    __atomic_store_n(&pipe_mount, nullptr, __ATOMIC_RELEASE);
    list_init(&pipe_fs_type.superblocks);
}

void pipe_fs_release() {
    mount_public* m = __atomic_exchange_n(&pipe_mount, nullptr, __ATOMIC_ACQ_REL);
    if (m) unmount_internal(m);
}

open_file* pipe_create_write_end(u32 flags) {
    mount_public* mnt = pipe_mount_get();
    if (!mnt) return err_ptr<open_file>(-23);
    inode_record* inode = inode_new_pseudo(mnt->sb);
    if (!inode) return err_ptr<open_file>(-23);
    inode->number = inode_number_next();
    pipe_record* pipe = pipe_record_alloc(inode);
    if (!pipe) {
        inode_put(inode);
        return err_ptr<open_file>(-23);
    }
    // Both ends are counted here, before either open file exists.
    pipe->readers = pipe->writers = 1;
    inode->special = pipe;
    inode->default_file_ops = &pipe_both_ends_ops;
    // Marked dirty so that it is never queued for write-back.
    inode->state = inode_dirty_all;
    inode->mode = inode_mode_fifo | 0600;
    const credentials* c = current_creds();
    inode->owner = c->fs_uid;
    inode->group = c->fs_gid;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();

    name_record empty{0, 0, ""};
    direntry* entry = direntry_alloc_pseudo(mnt->sb, &empty);
    if (!entry) {
        // The entry was never made, so the inode reference is still held here and is put directly.
        // The record is detached and freed first, while the inode is still there.
        inode->special = nullptr;
        pipe_record_free(pipe);
        inode_put(inode);
        return err_ptr<open_file>(-12);
    }
    // From here the inode reference belongs to the entry. That is why the failure path below drops
    // the path and does not call inode_put.
    direntry_instantiate(entry, inode);
    // The path takes its own hold on the mount. On success that hold stays with the new file, and
    // on failure path_drop gives it back.
    path_pair path{mount_hold(mnt), entry};
    open_file* f = file_alloc_for_path(&path, file_mode_write, &pipe_write_end_ops);
    if (!f) {
        inode->special = nullptr;
        pipe_record_free(pipe);
        path_drop(&path);
        return err_ptr<open_file>(-23);
    }
    __atomic_fetch_add(&inode->writers, 1, __ATOMIC_RELAXED);
    f->status_flags = 1 | (flags & (pipe_flag_nonblock | pipe_flag_packet));
    f->version = 0;
    return f;
}

open_file* pipe_create_read_end(open_file* write_end, u32 flags) {
    // The read end needs its own hold on the shared path, so that either end can be closed first.
    path_hold(&write_end->path);
    open_file* f = file_alloc_for_path(&write_end->path, file_mode_read, &pipe_read_end_ops);
    if (!f) {
        path_drop(&write_end->path);
        return err_ptr<open_file>(-23);
    }
    f->status_flags = flags & pipe_flag_nonblock;
    return f;
}

}  // namespace kern

namespace kern {

namespace {

// Takes back two descriptors just installed (the user never saw their numbers).
void pipe_fds_undo(const int* fds) {
    descriptor_table* t = current_task()->files;
    open_file* files[2];
    // The slots are emptied before the numbers are released, because a released number can be
    // handed out again at once. The files are closed only after the spinlock is dropped.
    spinlock_acquire(&t->lock);
    descriptor_array* a = t->current;
    for (int i = 0; i < 2; i++) {
        files[i] = a->files[fds[i]];
        __atomic_store_n(&a->files[fds[i]], nullptr, __ATOMIC_RELEASE);
    }
    spinlock_release(&t->lock);
    for (int i = 0; i < 2; i++) fd_number_release(u32(fds[i]));
    for (open_file* f : files) file_close(f, t);
}

}  // namespace

long pipe_flags_call(int* user_fds, u32 flags) {
    // Unknown flag bits are refused before anything is allocated.
    if (flags & ~(pipe_flag_cloexec | pipe_flag_nonblock | pipe_flag_packet)) return -22;
    open_file* w = pipe_create_write_end(flags);
    if (is_err(w)) return long(w);
    open_file* r = pipe_create_read_end(w, flags);
    if (is_err(r)) {
        file_put(w);
        return long(r);
    }
    int fr = fd_alloc(0, flags);
    if (fr < 0) {
        file_put(r);
        file_put(w);
        return fr;
    }
    int fw = fd_alloc(0, flags);
    if (fw < 0) {
        // Nothing is installed yet, so giving back the number and putting both files is enough.
        fd_number_release(u32(fr));
        file_put(r);
        file_put(w);
        return fw;
    }
    // Once installed, the files belong to the descriptor table. A failed copy must therefore go
    // through pipe_fds_undo and not through file_put.
    fd_slot_install(u32(fr), r);
    fd_slot_install(u32(fw), w);
    int fds[2] = {fr, fw};
    if (copy_to_user_space(user_fds, fds, sizeof(fds))) {
        pipe_fds_undo(fds);
        return -14;
    }
    return 0;
}

long pipe_call(int* user_fds) { return pipe_flags_call(user_fds, 0); }

}  // namespace kern
