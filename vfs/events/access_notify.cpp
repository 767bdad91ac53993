// Access notification: listeners, their marks, filtering, merging and the records read.
#include "vfs/events/access_notify.h"

#include "base/assertion.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/user_record.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

constexpr u32 mark_add = 0x1, mark_remove = 0x2, mark_no_follow = 0x4, mark_only_dir = 0x8, mark_mount = 0x10,
              mark_ignored = 0x20, mark_survives = 0x40, mark_flush = 0x80;
constexpr u32 record_mask = 0x3403b;
// Open flags a listener may ask for its descriptors: the access mode and the few that change
// nothing on the file itself. Truncation, creation and the like would act on every read.
constexpr u32 event_open_allowed = open_access_mode | open_append | 0x800 | open_sync | open_data_sync |
                                   open_large_file | open_no_atime | open_close_on_exec;

notify_group* group_of(open_file* f) { return static_cast<notify_group*>(f->private_data); }

void listener_mark_free(notify_mark* m) { object_free(m); }

void group_private_free(notify_group* g) {
    __atomic_fetch_sub(&g->access.user->access_listeners, 1, __ATOMIC_RELAXED);
    user_record_put(g->access.user);
}

bool should_send(notify_group*, inode_record*, notify_mark* im, notify_mark* mm, u32 mask, const void* data,
                 int kind) {
    if (kind != fs_event_data_path) return false;
    const path_pair* p = static_cast<const path_pair*>(data);
    inode_record* inode = p->entry ? p->entry->inode : nullptr;
    if (!inode || !(mode_is_regular(inode->mode) || mode_is_dir(inode->mode))) return false;
    u32 marked, ignored;
    if (im && mm) {
        marked = im->mask | mm->mask;
        ignored = im->ignored_mask | mm->ignored_mask;
    } else if (im) {
        if ((mask & fs_event_on_child) && !(im->mask & fs_event_on_child)) return false;
        marked = im->mask;
        ignored = im->ignored_mask;
    } else {
        marked = mm->mask;
        ignored = mm->ignored_mask;
    }
    if (mode_is_dir(inode->mode) && (ignored & fs_event_is_dir)) return false;
    return (mask & marked & ~ignored) != 0;
}

bool same_origin(const notify_event* a, const notify_event* b) {
    if (a->target != b->target || a->data_kind != b->data_kind || a->process != b->process) return false;
    KERN_ASSERT(a->data_kind != fs_event_data_inode);
    return a->data_kind != fs_event_data_path ||
           (a->path.mount == b->path.mount && a->path.entry == b->path.entry);
}

notify_event* merge(list_node* queue, notify_event* e) {
    notify_event* found = nullptr;
    list_for_each_entry_reverse(h, queue, notify_event_holder, link) {
        if (same_origin(h->event, e)) {
            found = h->event;
            break;
        }
    }
    if (!found) return nullptr;
    fs_event_hold(found);
    if (found->mask == e->mask) return found;
    if (__atomic_load_n(&found->use_count, __ATOMIC_ACQUIRE) == 2) {
        found->mask |= e->mask;
        return found;
    }
    // Also on other listeners' queues: this queue gets a combined copy of its own.
    notify_event* copy = fs_event_clone(found);
    notify_event_holder* holder = nullptr;
    list_for_each_entry(h, queue, notify_event_holder, link)
        if (h->event == found) holder = h;
    fs_event_put(found);
    if (!copy) return err_ptr<notify_event>(-12);
    copy->mask = found->mask | e->mask;
    fs_event_replace(holder, copy);
    return copy;
}

int handle_event(notify_group* g, notify_mark*, notify_mark*, notify_event* e) {
    notify_event* got = fs_event_queue_add(g, e, nullptr, merge);
    if (is_err(got)) return int(ptr_err(got));
    fs_event_put(got);
    return 0;
}

// The record of one event into the buffer; 0, or the error that ends the read.
int record_fill(notify_group* g, notify_event* e, u8* rec, int* new_fd) {
    record_put32(rec, access_record_size);
    rec[4] = 3;
    rec[5] = 0;
    record_put16(rec + 6, access_record_size);
    record_put64(rec + 8, e->mask & record_mask);
    s32 pid = e->process ? id_record_number_ns(e->process, task_id_namespace(current_task())) : 0;
    record_put32(rec + 20, u32(pid));
    *new_fd = -1;
    if (e->mask & fs_event_overflow) {
        record_put32(rec + 16, u32(-1));
        return 0;
    }
    int fd = fd_alloc(0, g->access.open_flags & open_close_on_exec);
    if (fd < 0) return fd;
    if (e->data_kind != fs_event_data_path) {
        fd_number_release(u32(fd));
        return -22;
    }
    if (!e->path.entry || !e->path.mount) {
        fd_number_release(u32(fd));
        return -75;
    }
    path_pair p = e->path;
    path_hold(&p);
    open_file* f = file_open_dentry(p.entry, p.mount, g->access.open_flags | open_no_notify, current_creds());
    if (is_err(f)) {
        fd_number_release(u32(fd));
        return int(ptr_err(f));
    }
    fd_slot_install(u32(fd), f);
    record_put32(rec + 16, u32(fd));
    *new_fd = fd;
    return 0;
}

long listener_read(open_file* file, char* user, u32 count, s64*) {
    notify_group* g = group_of(file);
    u32 copied = 0;
    wait_entry_record w;
    wait_entry_init(&w, current_task(), wait_entry_default_wake);
    long rc = 0;
    for (;;) {
        if (!event_sleep_hook) wait_entry_prepare(&g->readers, &w, task_interruptible);
        mutex_acquire(&g->notification_mutex);
        notify_event* e = nullptr;
        bool empty = fs_event_queue_empty(g);
        if (!empty && count - copied < access_record_size) rc = -22;
        else if (!empty) e = fs_event_queue_remove_first(g);
        mutex_release(&g->notification_mutex);
        if (rc) break;
        if (e) {
            __atomic_store_n(&current_task()->run_state, s32(task_running), __ATOMIC_SEQ_CST);
            u8 rec[access_record_size];
            int fd;
            int r = record_fill(g, e, rec, &fd);
            if (!r && copy_to_user_space(user + copied, rec, access_record_size)) {
                if (fd >= 0) close_call(fd);
                r = -14;
            }
            fs_event_put(e);
            if (r) {
                rc = r;
                break;
            }
            copied += access_record_size;
            continue;
        }
        if (file->status_flags & anon_flag_nonblock) {
            rc = -11;
            break;
        }
        if (event_signal_pending()) {
            rc = -512;
            break;
        }
        if (copied) break;
        if (event_sleep_hook) event_sleep_hook(&g->readers);
        else run_scheduler();
    }
    if (!event_sleep_hook) wait_entry_finish(&g->readers, &w);
    if (copied && rc != -14) return long(copied);
    return rc ? rc : long(copied);
}

long listener_write(open_file*, const char*, u32, s64*) { return -22; }

u32 listener_poll(open_file* file, poll_table_record* table) {
    notify_group* g = group_of(file);
    poll_wait(file, &g->readers, table);
    mutex_acquire(&g->notification_mutex);
    u32 r = fs_event_queue_empty(g) ? 0 : poll_in | poll_read_normal;
    mutex_release(&g->notification_mutex);
    return r;
}

long listener_ioctl(open_file* file, u32 command, uptr argument) {
    if (command != 0x541b) return -25;
    notify_group* g = group_of(file);
    mutex_acquire(&g->notification_mutex);
    u32 bytes = g->queue_length * access_record_size;
    mutex_release(&g->notification_mutex);
    return copy_to_user_space(reinterpret_cast<void*>(argument), &bytes, 4) ? -14 : 0;
}

int listener_release(inode_record*, open_file* file) {
    notify_group_put(group_of(file));
    return 0;
}

open_file* listener_get(int fd) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f) return err_ptr<open_file>(-9);
    if (f->ops != &access_notify_file_ops) {
        file_put(f);
        return err_ptr<open_file>(-22);
    }
    return f;
}

// The object a mark request names, with references: 0 or the lookup's error.
int object_lookup(int dirfd, const char* user_path, u32 flags, path_pair* out) {
    if (user_path) {
        u32 lf = (flags & mark_no_follow) ? 0 : lookup_follow;
        if (flags & mark_only_dir) lf |= lookup_directory;
        return user_path_lookup(dirfd, user_path, lf, out);
    }
    open_file* f = file_from_descriptor(u32(dirfd));
    if (!f) return -9;
    int r = 0;
    if ((flags & mark_only_dir) && !(f->inode && mode_is_dir(f->inode->mode))) r = -20;
    if (!r) {
        *out = f->path;
        path_hold(out);
    }
    file_put(f);
    return r;
}

int mark_add_to(notify_group* g, inode_record* inode, mount_record* mount, u32 mask, u32 flags, bool want_dirs) {
    if (inode && (flags & (mark_ignored | mark_survives)) == mark_ignored &&
        __atomic_load_n(&inode->writers, __ATOMIC_ACQUIRE) > 0)
        return 0;  // an ignored mask for a file being written would be cleared at once
    notify_mark* m;
    u32 added = 0;
    for (;;) {
        m = inode ? notify_inode_mark_find(g, inode) : notify_mount_mark_find(g, mount);
        if (!m) {
            s32 limit = g->access.max_marks;
            if (limit >= 0 && __atomic_load_n(&g->mark_count, __ATOMIC_RELAXED) > limit) return -28;
            m = static_cast<notify_mark*>(sized_alloc(sizeof(notify_mark), alloc_kernel));
            if (!m) return -12;
            notify_mark_init(m, listener_mark_free);
            if (int r = notify_mark_add(m, g, inode, mount, false)) {
                notify_mark_drop(m);
                return r;
            }
        }
        bool dead;
        {
            spinlock_guard l(&m->lock);
            // Destroyed since the lookup (the object went, or a removal): destruction unlinks
            // it under this lock, so a new lookup will not find it.
            dead = !(m->flags & mark_flag_alive);
            if (!dead) {
                if (flags & mark_ignored) {
                    notify_mark_ignored_mask_set(m, m->ignored_mask | mask);
                    if (flags & mark_survives) m->flags |= mark_flag_ignored_survives;
                } else {
                    added = mask & ~m->mask;
                    notify_mark_mask_set(m, m->mask | mask);
                }
                if (!want_dirs) notify_mark_ignored_mask_set(m, m->ignored_mask | fs_event_is_dir);
            }
        }
        if (!dead) break;
        notify_mark_drop(m);
    }
    u32 have = inode ? inode->notify_mask : mount->notify_mask;
    if (added & ~have) {
        if (inode) {
            notify_inode_mask_update(inode);
            fs_event_children_flag_update(inode);
        } else {
            notify_mount_mask_update(mount);
        }
    }
    notify_mark_drop(m);
    return 0;
}

int mark_remove_from(notify_group* g, inode_record* inode, mount_record* mount, u32 mask, u32 flags) {
    notify_mark* m = inode ? notify_inode_mark_find(g, inode) : notify_mount_mark_find(g, mount);
    if (!m) return -2;
    bool gone = false, dead;
    u32 removed = 0;
    {
        spinlock_guard l(&m->lock);
        dead = !(m->flags & mark_flag_alive);  // destroyed since the lookup: as if not found
        if (dead) {
            // nothing to change
        } else if (flags & mark_ignored) {
            notify_mark_ignored_mask_set(m, m->ignored_mask & ~mask);
            gone = !(m->ignored_mask & ~fs_event_is_dir) && !m->mask;
        } else {
            removed = m->mask & mask;
            notify_mark_mask_set(m, m->mask & ~mask);
            gone = !m->mask;
        }
    }
    if (dead) {
        notify_mark_drop(m);
        return -2;
    }
    if (gone) notify_mark_destroy(m);
    else if (removed & (inode ? inode->notify_mask : mount->notify_mask)) {
        if (inode) notify_inode_mask_update(inode);
        else notify_mount_mask_update(mount);
    }
    notify_mark_drop(m);
    return 0;
}

}  // namespace

const notify_group_ops access_notify_group_ops = {
    .should_send = should_send,
    .handle_event = handle_event,
    .free_group_private = group_private_free,
};

const file_ops access_notify_file_ops = {
    .read = listener_read,
    .write = listener_write,
    .poll = listener_poll,
    .ioctl = listener_ioctl,
    .compat_ioctl = listener_ioctl,
    .release = listener_release,
};

long access_notify_init_call(u32 flags, u32 event_open_flags) {
    if (!capability_check(capability_sys_admin)) return -1;
    if (flags >= 0x40) return -22;
    if (event_open_flags & ~event_open_allowed) return -22;
    u32 cls = flags & 0xc;
    if (cls == 0xc) return -22;
    if ((flags & 0x30) && !capability_check(capability_sys_admin)) return -1;
    per_user_record* user = user_record_get(current_creds()->user);
    if (__atomic_load_n(&user->access_listeners, __ATOMIC_RELAXED) > access_max_listeners) {
        user_record_put(user);
        return -24;
    }
    u32 fd_flags = 2 | open_no_notify | ((flags & 0x1) ? anon_flag_cloexec : 0) | ((flags & 0x2) ? anon_flag_nonblock : 0);
    notify_group* g = notify_group_alloc(&access_notify_group_ops);
    if (is_err(g)) {
        user_record_put(user);
        return ptr_err(g);
    }
    g->access.user = user;
    __atomic_fetch_add(&user->access_listeners, 1, __ATOMIC_RELAXED);
    g->access.open_flags = event_open_flags;
    g->priority = cls >> 2;
    g->max_queue_length = (flags & 0x10) ? notify_queue_unlimited : access_max_queued;
    g->access.max_marks = (flags & 0x20) ? -1 : access_max_marks;
    int fd = anonymous_fd_create("access_notify", &access_notify_file_ops, g, fd_flags);
    if (fd < 0) notify_group_put(g);
    return fd;
}

long access_notify_mark_call(int fd, u32 flags, u32 mask, u32 mask_high, int dirfd, const char* user_path) {
    u32 action = flags & (mark_add | mark_remove | mark_flush);
    if (mask_high || flags >= 0x100) return -22;
    if (action != mark_add && action != mark_remove && action != mark_flush) return -22;
    if (action != mark_flush && !mask) return -22;
    bool want_dirs = mask & fs_event_is_dir;
    mask &= ~fs_event_is_dir;
    if (mask & 0xf7ffffc4u) return -22;
    open_file* f = listener_get(fd);
    if (is_err(f)) return ptr_err(f);
    notify_group* g = group_of(f);
    long r = 0;
    if (action == mark_flush) {
        if (flags & mark_mount) notify_group_mount_marks_clear(g);
        else notify_group_inode_marks_clear(g);
        file_put(f);
        return 0;
    }
    path_pair p{};
    r = object_lookup(dirfd, user_path, flags, &p);
    if (!r) {
        inode_record* inode = p.entry->inode;
        r = inode_access_check(inode, 4);
        if (!r) {
            inode_record* target = (flags & mark_mount) ? nullptr : inode;
            mount_record* mount = (flags & mark_mount) ? mount_of(p.mount) : nullptr;
            r = action == mark_add ? mark_add_to(g, target, mount, mask, flags, want_dirs)
                                   : mark_remove_from(g, target, mount, mask, flags);
        }
        path_drop(&p);
    }
    file_put(f);
    return r;
}

}  // namespace kern
