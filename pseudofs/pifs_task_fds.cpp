// A process's descriptor directories: one link per open descriptor, named by its number, whose
// target is the file's path (the link's mode tells how the file is open), and beside it one
// small text per descriptor with the file's position and open flags.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "pseudofs/pifs_task.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// The open file of descriptor fd of the inode's task with a reference, or null.
open_file* descriptor_file(task_record* task, u32 fd) {
    // The table is pinned with its own reference for the whole lookup, and the caller's task
    // reference is left alone. A null result covers three cases alike: the task has no table, fd
    // lies past the array, or the slot is empty.
    descriptor_table* table = task_files_get(task);
    if (!table)
        return nullptr;
    open_file* f = nullptr;
    {
        // Size, slot and reference are all taken under one hold of the lock. Once it is dropped,
        // another thread may close the descriptor and release the last reference, so file_get has
        // to come first.
        spinlock_guard g(&table->lock);
        descriptor_array* a = table->current;
        if (fd < a->size && (f = a->files[fd]))
            file_get(f);
    }
    files_table_put(table);
    return f;
}

u16 link_mode_of(const open_file* f) {
    // Other mode bits are masked off so the equality tests see only read and write. A file open
    // for reading gives 0500, for writing 0300, for both 0700, and for neither 0.
    u32 m = f->mode & (file_mode_read | file_mode_write);
    if (m == (file_mode_read | file_mode_write))
        return 0700;
    if (m == file_mode_read)
        return 0500;
    if (m == file_mode_write)
        return 0300;
    return 0;
}

// On success the caller owns the references taken on the path and must release them. A vanished
// task and a closed descriptor both give -enoent, with the path untouched.
int pifs_fd_path(inode_record* inode, path_pair* path) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -enoent;
    open_file* f = descriptor_file(task, pifs_inode_of(inode)->fd);
    task_record_put(task);
    if (!f)
        return -enoent;
    *path = f->path;
    // The path needs its own hold before file_put, because the file's reference may be the last
    // thing keeping the mount and entry alive.
    path_hold(path);
    file_put(f);
    return 0;
}

// The descriptor must still be open; the owner follows the task as for its other files (a
// process reads its own descriptor information), and the link follows the open mode.
int pifs_fd_entry_recheck(direntry* d, void* state) {
    // A null state is the direct call from fd_link_make. A lockless walk is turned away before
    // anything is touched, since the work below takes references and writes to the inode; -echild
    // makes the walk retry with references.
    auto* st = static_cast<lookup_state*>(state);
    if (st && (st->flags & lookup_rcu))
        return -echild;
    inode_record* inode = d->inode;
    task_record* task = pifs_inode_task_get(inode);
    open_file* f = task ? descriptor_file(task, pifs_inode_of(inode)->fd) : nullptr;
    if (f)
        pifs_owner_from_task(inode, task);
    if (task)
        task_record_put(task);
    // Zero tells the lookup that the entry is stale. Unhashing it makes the next lookup of this
    // number start afresh.
    if (!f) {
        direntry_unhash(d);
        return 0;
    }
    // The number may have been closed and opened again since the last lookup. If descriptor 5 was
    // read-only and is now write-only, the entry stays valid and its mode goes from 0500 to 0300.
    // Information files keep their fixed 0400.
    if (mode_is_link(inode->mode))
        inode->mode = u16(inode_mode_link | link_mode_of(f));
    file_put(f);
    return 1;
}

const direntry_ops fd_entry_ops = {.revalidate = pifs_fd_entry_recheck};

// The descriptor's 64-bit position and open flags, while it is open.
int pifs_fd_details(inode_record* inode, char* info, u32 size) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -enoent;
    open_file* f = descriptor_file(task, pifs_inode_of(inode)->fd);
    task_record_put(task);
    if (!f)
        return -enoent;
    // The leading 0 is literal, so flags of octal 2 print as "02" and no flags as "00". The
    // longest text is 46 characters, which fits the caller's 64-byte buffer.
    snprintf(info, size, "pos:\t%lld\nflags:\t0%o\n", (long long)f->position, f->status_flags);
    file_put(f);
    return 0;
}

int pifs_descriptor_info_show(text_iterator* it, void*) {
    char info[64];
    // The descriptor is looked up again at each show, so a file opened earlier fails with -enoent
    // once its descriptor is closed.
    if (int r = pifs_fd_details(static_cast<inode_record*>(it->private_data), info, sizeof(info)))
        return r;
    text_puts(it, info);
    return 0;
}
int pifs_descriptor_info_open(inode_record* inode, open_file* file) {
    return text_single_open(file, pifs_descriptor_info_show, inode);
}
const file_ops descriptor_info_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_descriptor_info_open, .release = text_single_release};

int fd_link_make(inode_record* dir, direntry* d, task_record* task, u32 fd, bool info) {
    inode_record* inode = inode_new(dir->sb);
    if (!inode)
        return -enoent;
    inode->number = inode_number_next();
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    pifs_inode* pi = pifs_inode_of(inode);
    if (info) {
        inode->mode = inode_mode_regular | 0400;
        inode->default_file_ops = &descriptor_info_ops;
    } else {
        // The permission bits stay empty here; the recheck at the end fills them in from the open
        // mode.
        inode->mode = inode_mode_link;
        inode->ops = &pifs_task_link_inode_ops;
        pi->op = reinterpret_cast<const void*>(pifs_fd_path);
    }
    // The recheck finds its file through the inode's task and fd, so both must be set before it
    // runs.
    pi->id_ref = id_record_get(task_id_record(task, id_link_task));
    pi->fd = fd;
    direntry_ops_set(d, &fd_entry_ops);
    direntry_instantiate(d, inode);
    direntry_rehash(d);
    // The descriptor may have been closed since the caller looked, so the new entry passes the
    // same test as a cached one. If it fails, the entry is already unhashed and the lookup reports
    // -enoent.
    return pifs_fd_entry_recheck(d, nullptr) ? 0 : -enoent;
}

direntry* pifs_fd_link_core(inode_record* dir, direntry* d, bool info) {
    s64 fd = pifs_name_to_number(d->name.name, d->name.length);
    task_record* task = pifs_inode_task_get(dir);
    if (!task)
        return err_ptr<direntry>(-enoent);
    int r = -enoent;
    if (fd >= 0 && d->name.length) {
        open_file* f = descriptor_file(task, u32(fd));
        if (f) {
            // The file was only needed to prove that the descriptor is open; the inode keeps the
            // number, not the file.
            file_put(f);
            r = fd_link_make(dir, d, task, u32(fd), info);
        }
    }
    task_record_put(task);
    // Null means success with d itself filled in, so no other entry replaces it.
    return r ? err_ptr<direntry>(r) : nullptr;
}

direntry* pifs_fd_lookup(inode_record* dir, direntry* d, void*) { return pifs_fd_link_core(dir, d, false); }
direntry* pifs_fd_info_lookup(inode_record* dir, direntry* d, void*) { return pifs_fd_link_core(dir, d, true); }

int fd_readdir(open_file* file, void* buffer, dir_fill_fn fill, u32 type) {
    direntry* dir = file->path.entry;
    // The position encodes the next entry: 0 is ".", 1 is "..", and descriptor fd sits at fd + 2,
    // so position 5 resumes at descriptor 3. It advances only after fill accepts an entry, so a
    // refused one is offered again.
    if (file->position == 0) {
        if (fill(buffer, ".", 1, 0, dir->inode->number, 4))
            return 0;
        file->position = 1;
    }
    if (file->position == 1) {
        u64 parent_number;
        {
            // The parent's number is copied under the entry's lock, and fill then runs without it.
            spinlock_guard g(&dir->lock);
            parent_number = dir->parent->inode->number;
        }
        if (fill(buffer, "..", 2, 1, parent_number, 4))
            return 0;
        file->position = 2;
    }
    task_record* task = pifs_file_task_get(file);
    if (!task)
        return 1;
    descriptor_table* table = task_files_get(task);
    task_record_put(task);
    if (!table)
        return 1;
    int r = 1;
    for (;; file->position++) {
        u32 fd = u32(file->position - 2);
        bool open, past;
        {
            // The lock is held for one slot at a time and the array is fetched anew each round,
            // because the table may grow or change while fill runs. The listing is therefore no
            // single snapshot.
            spinlock_guard g(&table->lock);
            descriptor_array* a = table->current;
            past = fd >= a->size;
            open = !past && a->files[fd];
        }
        if (past)
            break;
        if (!open)
            continue;
        char name[12];
        u32 len = 0;
        char digits[12];
        // Digits come out lowest first and are reversed below: 305 gives 5, 0, 3. The !len test
        // makes descriptor 0 yield one digit. Ten digits at most fit the buffer, and no terminator
        // is needed because the length is passed.
        for (u32 v = fd; v || !len; v /= 10)
            digits[len++] = char('0' + v % 10);
        for (u32 i = 0; i < len; i++)
            name[i] = digits[len - 1 - i];
        if (fill(buffer, name, int(len), file->position, 1, type)) {
            r = 0;
            break;
        }
    }
    files_table_put(table);
    return r;
}

int pifs_fd_readdir(open_file* file, void* buffer, dir_fill_fn fill) {
    return fd_readdir(file, buffer, fill, inode_mode_link >> 12);
}
int pifs_fd_info_readdir(open_file* file, void* buffer, dir_fill_fn fill) {
    return fd_readdir(file, buffer, fill, inode_mode_regular >> 12);
}

int pifs_fd_dir_access_check(inode_record* inode, int mask) { return inode_mode_permission(inode, mask); }

}  // namespace

const inode_ops pifs_fd_dir_inode_ops = {.lookup = pifs_fd_lookup, .permission = pifs_fd_dir_access_check};
const file_ops pifs_fd_dir_file_ops = {.readdir = pifs_fd_readdir};
const inode_ops pifs_fd_info_dir_inode_ops = {.lookup = pifs_fd_info_lookup, .permission = pifs_fd_dir_access_check};
const file_ops pifs_fd_info_dir_file_ops = {.readdir = pifs_fd_info_readdir};

}  // namespace kern
