// Directory change notification by signal.
#include "vfs/names/dir_notify.h"

#include "base/assertion.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/events/notify.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/fcntl.h"

namespace kern {

s32 dir_notify_enabled = 1;

namespace {

struct dir_notify_entry {
    dir_notify_entry* next;
    u32 mask;
    s32 fd;
    open_file* file;
    descriptor_table* table;
};

struct dir_notify_mark {
    notify_mark mark;  // first: the core hands back the embedded mark
    dir_notify_entry* entries;
};

sleeping_mutex dir_notify_mutex = SLEEPING_MUTEX_INIT(dir_notify_mutex);
notify_group* dir_notify_group;

dir_notify_mark* dn_of(notify_mark* m) { return reinterpret_cast<dir_notify_mark*>(m); }

// A mark is freed only after every file that asked left it; should one still list entries
// (its directory went first), they go with it.
void mark_free(notify_mark* m) {
    dir_notify_mark* d = dn_of(m);
    while (dir_notify_entry* e = d->entries) {
        d->entries = e->next;
        object_free(e);
    }
    object_free(d);
}

u32 entries_mask(const dir_notify_mark* d) {
    u32 m = 0;
    for (dir_notify_entry* e = d->entries; e; e = e->next) m |= e->mask;
    return m & ~fs_event_keep_armed;
}

bool should_send(notify_group*, inode_record* inode, notify_mark*, notify_mark*, u32, const void*, int) {
    return inode && mode_is_dir(inode->mode);
}

int handle_event(notify_group*, notify_mark* im, notify_mark* mm, notify_event* event) {
    KERN_ASSERT(!mm);
    dir_notify_mark* d = dn_of(im);
    u32 test = event->mask & ~fs_event_on_child;
    spinlock_guard g(&im->lock);
    dir_notify_entry** link = &d->entries;
    bool changed = false;
    while (dir_notify_entry* e = *link) {
        if (!(e->mask & test)) {
            link = &e->next;
            continue;
        }
        io_signal_send(&e->file->owner, e->fd, 0x20003);
        if (e->mask & fs_event_keep_armed) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        object_free(e);
        changed = true;
    }
    if (changed) im->mask = entries_mask(d);
    return 0;
}

const notify_group_ops dir_notify_ops = {
    .should_send = should_send,
    .handle_event = handle_event,
};

notify_group* group_get() {
    if (notify_group* g = __atomic_load_n(&dir_notify_group, __ATOMIC_ACQUIRE)) return g;
    mutex_acquire(&dir_notify_mutex);
    if (!dir_notify_group) {
        notify_group* g = notify_group_alloc(&dir_notify_ops);
        if (!is_err(g)) __atomic_store_n(&dir_notify_group, g, __ATOMIC_RELEASE);
    }
    mutex_release(&dir_notify_mutex);
    return dir_notify_group;
}

bool still_installed(int fd, open_file* file) {
    rcu_reader_enter();
    bool same = fd >= 0 && fd_slot_lookup_rcu(u32(fd)) == file;
    rcu_reader_exit();
    return same;
}

}  // namespace

void dir_notify_reset() { dir_notify_group = nullptr; }

u32 dir_notify_mask_of(u32 a) {
    u32 m = fs_event_on_child;
    if (a & 0x1) m |= fs_event_access;
    if (a & 0x2) m |= fs_event_modify;
    if (a & 0x4) m |= fs_event_created | fs_event_moved_to;
    if (a & 0x8) m |= fs_event_deleted | fs_event_moved_from;
    if (a & 0x10) m |= fs_event_same_dir;
    if (a & 0x20) m |= fs_event_attrib;
    if (a & 0x80000000) m |= fs_event_keep_armed;
    return m;
}

int dir_notify_fcntl(int fd, open_file* file, u32 argument) {
    if (!dir_notify_enabled) return -22;
    task_record* self = current_task();
    if (!(argument & ~0x80000000u)) {
        dir_notify_flush(file, self->files);
        return 0;
    }
    inode_record* inode = file->inode;
    if (!inode || !mode_is_dir(inode->mode)) return -20;
    notify_group* g = group_get();
    if (is_err_or_null(g)) return -12;
    auto* entry = static_cast<dir_notify_entry*>(sized_alloc(sizeof(dir_notify_entry), alloc_kernel | alloc_zero));
    auto* fresh = static_cast<dir_notify_mark*>(sized_alloc(sizeof(dir_notify_mark), alloc_kernel));
    if (!entry || !fresh) {
        object_free(entry);
        object_free(fresh);
        return -12;
    }
    u32 mask = dir_notify_mask_of(argument);
    notify_mark_init(&fresh->mark, mark_free);
    fresh->entries = nullptr;
    fresh->mark.mask = mask & ~fs_event_keep_armed;

    mutex_acquire(&dir_notify_mutex);
    notify_mark* m = notify_inode_mark_find(g, inode);
    bool added = false;
    int r = 0;
    if (!m) {
        r = notify_mark_add(&fresh->mark, g, inode, nullptr, false);
        if (!r) {
            m = &fresh->mark;
            notify_mark_hold(m);
            added = true;
        }
    }
    if (!r && !still_installed(fd, file)) r = 1;  // closed meanwhile: nothing to register
    if (!r) {
        rcu_reader_enter();
        r = file_owner_set(file, task_id_record(self, id_link_task), owner_type_process, 0);
        rcu_reader_exit();
    }
    bool used = false;
    if (!r) {
        dir_notify_mark* d = dn_of(m);
        u32 before, after;
        {
            spinlock_guard l(&m->lock);
            before = m->mask;
            dir_notify_entry* e = d->entries;
            while (e && !(e->table == self->files && e->file == file)) e = e->next;
            if (e) {
                e->mask |= mask;
                e->fd = fd;
            } else {
                *entry = {d->entries, mask, fd, file, self->files};
                d->entries = entry;
                used = true;
            }
            after = entries_mask(d);
            m->mask = after;
        }
        if (after != before) notify_inode_mask_update(inode);
    } else if (added) {
        notify_mark_destroy(m);
    }
    mutex_release(&dir_notify_mutex);
    if (m) notify_mark_drop(m);
    notify_mark_drop(&fresh->mark);  // the creation reference (frees it when unused)
    if (!used) object_free(entry);
    return r > 0 ? 0 : r;
}

void dir_notify_flush(open_file* file, descriptor_table* table) {
    inode_record* inode = file->inode;
    notify_group* g = __atomic_load_n(&dir_notify_group, __ATOMIC_ACQUIRE);
    if (!g || !inode || !mode_is_dir(inode->mode)) return;
    notify_mark* m = notify_inode_mark_find(g, inode);
    if (!m) return;
    dir_notify_mark* d = dn_of(m);
    mutex_acquire(&dir_notify_mutex);
    bool empty;
    dir_notify_entry* gone = nullptr;
    {
        spinlock_guard l(&m->lock);
        for (dir_notify_entry** link = &d->entries; *link; link = &(*link)->next) {
            if ((*link)->table == table && (*link)->file == file) {
                gone = *link;
                *link = gone->next;
                break;
            }
        }
        m->mask = entries_mask(d);
        empty = !d->entries;
    }
    if (empty) notify_mark_destroy(m);
    else if (gone) notify_inode_mask_update(inode);
    mutex_release(&dir_notify_mutex);
    object_free(gone);
    notify_mark_drop(m);
}

}  // namespace kern
