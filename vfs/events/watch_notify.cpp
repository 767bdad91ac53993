// Watch-descriptor notification: instances, watches and the event records read from them.
#include "vfs/events/watch_notify.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/pipes/poll.h"

namespace kern {

s32 watch_max_queued_events = 16384;
s32 watch_max_instances = 128;
s32 watch_max_watches = 8192;
void (*watch_add_race_hook)();

namespace {

constexpr u32 add_only_dir = 0x01000000;
constexpr u32 add_dont_follow = 0x02000000;
constexpr u32 add_mask_add = 0x20000000;
constexpr u32 record_mask = 0x4000efff;

watch_mark* watch_of(notify_mark* m) { return reinterpret_cast<watch_mark*>(m); }
notify_group* group_of(open_file* f) { return static_cast<notify_group*>(f->private_data); }

void watch_mark_free(notify_mark* m) { object_free(watch_of(m)); }

// Identifier removal, under the id-table lock: a mark that does not own its id is reported
// once and left alone.
void watch_notify_id_remove(notify_group* g, watch_mark* w) {
    watch_notify_private* p = &g->watch;
    bool drop = false;
    {
        spinlock_guard l(&p->id_lock);
        if (w->id == -1) {
            KERN_WARN_ONCE_IF(true);
        } else if (id_table_find(&p->ids, w->id) != w) {
            KERN_WARN_ONCE_IF(true);
        } else {
            KERN_ASSERT(__atomic_load_n(&w->mark.use_count, __ATOMIC_RELAXED) >= 3);
            id_allocator_release(&p->ids, w->id);
            drop = true;
        }
        w->id = -1;
    }
    if (drop) notify_mark_drop(&w->mark);
}

watch_event_private* private_alloc(notify_group* g, s32 id, allocation_flags flags) {
    auto* r = static_cast<watch_event_private*>(sized_alloc(sizeof(watch_event_private), flags));
    if (r) {
        r->base.group = g;
        list_init(&r->base.link);
        r->id = id;
    }
    return r;
}

void free_event_private(notify_event_private* r) { object_free(r); }

// Every end of a watch queues one watch-removed record with its id, then frees the id.
void watch_notify_send_ignored(notify_mark* m, notify_group* g) {
    watch_mark* w = watch_of(m);
    allocation_flags flags = alloc_kernel & ~alloc_may_fs;
    if (notify_event* e = fs_event_create(nullptr, fs_event_ignored, nullptr, fs_event_data_none, nullptr, 0, flags)) {
        if (watch_event_private* r = private_alloc(g, w->id, flags)) {
            notify_event* got = fs_event_queue_add(g, e, &r->base, nullptr);
            if (got) {
                object_free(r);
                if (!is_err(got)) fs_event_put(got);
            }
        }
        fs_event_put(e);
    }
    watch_notify_id_remove(g, w);
    __atomic_fetch_sub(&g->watch.user->notify_watches, 1, __ATOMIC_RELAXED);
}

void watch_notify_ids_free(notify_group* g) {
    id_table_destroy(&g->watch.ids);
    __atomic_fetch_sub(&g->watch.user->notify_instances, 1, __ATOMIC_RELAXED);
    user_record_put(g->watch.user);
}

bool watch_notify_should_send(notify_group*, inode_record*, notify_mark* im, notify_mark*, u32, const void* data,
                              int kind) {
    if (!im || !(im->mask & fs_event_exclude_unlinked) || kind != fs_event_data_path) return true;
    const direntry* e = static_cast<const path_pair*>(data)->entry;
    return direntry_is_hashed(e) || direntry_is_root(e);
}

// Only the last queued event is compared: equal events back to back make one record.
notify_event* watch_notify_merge(list_node* queue, notify_event* e) {
    notify_event* last = list_last_entry(queue, notify_event_holder, link)->event;
    spinlock_guard g(&e->lock);
    if (last->mask != e->mask || last->target != e->target || last->data_kind != e->data_kind ||
        last->name_length != e->name_length)
        return nullptr;
    bool equal = false;
    switch (e->data_kind) {
    case fs_event_data_path:
        equal = last->path.mount == e->path.mount && last->path.entry == e->path.entry;
        break;
    case fs_event_data_inode:
        equal = !e->name || (last->name && !strcmp(last->name, e->name));
        break;
    default:
        equal = (last->mask & fs_event_overflow) || !(last->mask & fs_event_ignored);
        break;
    }
    if (!equal) return nullptr;
    fs_event_hold(last);
    return last;
}

int watch_notify_event_handler(notify_group* g, notify_mark* im, notify_mark* mm, notify_event* e) {
    KERN_ASSERT(!mm);
    watch_mark* w = watch_of(im);
    watch_event_private* r = private_alloc(g, w->id, alloc_kernel);
    if (!r) return -12;
    notify_event* got = fs_event_queue_add(g, e, &r->base, watch_notify_merge);
    if (got) {
        object_free(r);
        if (is_err(got)) return int(ptr_err(got));
        fs_event_put(got);
    }
    if (im->mask & fs_event_one_shot) {
        notify_mark_hold(im);
        notify_mark_destroy(im);
        notify_mark_drop(im);
    }
    return 0;
}

u32 padded_name_length(const notify_event* e) { return e->name_length ? (e->name_length + 16) & ~15u : 0; }

// Copies one record; 0 or -14.
int record_copy(notify_group* g, notify_event* e, char* user) {
    s32 id = -1;
    {
        spinlock_guard l(&e->lock);
        if (notify_event_private* p = fs_event_private_remove(g, e)) {
            id = reinterpret_cast<watch_event_private*>(p)->id;
            object_free(p);
        }
    }
    u32 len = padded_name_length(e);
    u8 small[16 + 272];
    u8* buf = 16 + len <= sizeof small ? small : static_cast<u8*>(sized_alloc(16 + len, alloc_kernel));
    if (!buf) return -12;
    u32 head[4] = {u32(id), e->mask & record_mask, e->cookie, len};
    memcpy(buf, head, 16);
    if (len) {
        memset(buf + 16, 0, len);
        memcpy(buf + 16, e->name, e->name_length);
    }
    int r = copy_to_user_space(user, buf, 16 + len) ? -14 : 0;
    if (buf != small) object_free(buf);
    return r;
}

long watch_read(open_file* file, char* user, u32 count, s64*) {
    notify_group* g = group_of(file);
    long copied = 0;
    wait_entry_record w;
    wait_entry_init(&w, current_task(), wait_entry_default_wake);
    long rc = 0;
    for (;;) {
        if (!event_sleep_hook) wait_entry_prepare(&g->readers, &w, task_interruptible);
        notify_event* e = nullptr;
        bool too_small = false;
        mutex_acquire(&g->notification_mutex);
        if (!fs_event_queue_empty(g)) {
            u32 size = watch_record_size(fs_event_queue_peek(g));
            if (count - u32(copied) >= size) e = fs_event_queue_remove_first(g);
            else too_small = true;
        }
        mutex_release(&g->notification_mutex);
        if (e) {
            __atomic_store_n(&current_task()->run_state, s32(task_running), __ATOMIC_SEQ_CST);
            u32 size = watch_record_size(e);
            int r = record_copy(g, e, user + copied);
            fs_event_put(e);
            if (r) {
                rc = r;
                break;
            }
            copied += size;
            continue;
        }
        if (too_small) {
            rc = copied ? 0 : -22;
            break;
        }
        if (copied) break;
        if (file->status_flags & anon_flag_nonblock) {
            rc = -11;
            break;
        }
        if (event_signal_pending()) {
            rc = -4;
            break;
        }
        if (event_sleep_hook) event_sleep_hook(&g->readers);
        else run_scheduler();
    }
    if (!event_sleep_hook) wait_entry_finish(&g->readers, &w);
    return rc ? rc : copied;
}

u32 watch_notify_poll(open_file* file, poll_table_record* table) {
    notify_group* g = group_of(file);
    poll_wait(file, &g->readers, table);
    mutex_acquire(&g->notification_mutex);
    u32 r = fs_event_queue_empty(g) ? 0 : poll_in | poll_read_normal;
    mutex_release(&g->notification_mutex);
    return r;
}

long watch_ioctl(open_file* file, u32 command, uptr argument) {
    if (command != 0x541b) return -25;
    notify_group* g = group_of(file);
    u32 total = 0;
    mutex_acquire(&g->notification_mutex);
    list_for_each_entry(h, &g->queue, notify_event_holder, link) total += watch_record_size(h->event);
    mutex_release(&g->notification_mutex);
    return copy_to_user_space(reinterpret_cast<void*>(argument), &total, 4) ? -14 : 0;
}

int watch_fasync(int fd, open_file* file, int on) {
    return async_notify_switch(fd, file, on, &group_of(file)->watch.async_list) >= 0 ? 0 : -5;
}

int watch_notify_release(inode_record*, open_file* file) {
    notify_group* g = group_of(file);
    notify_group_marks_clear_all(g);
    notify_group_put(g);
    return 0;
}

open_file* instance_get(int fd) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f) return err_ptr<open_file>(-9);
    if (f->ops != &watch_notify_file_ops) {
        file_put(f);
        return err_ptr<open_file>(-22);
    }
    return f;
}

// Identifiers increase from the last handed out; past the largest they start again at 1.
int id_store(notify_group* g, watch_mark* w) {
    watch_notify_private* p = &g->watch;
    for (;;) {
        if (id_allocator_preload(&p->ids, alloc_kernel)) return -12;
        spinlock_guard l(&p->id_lock);
        s32 start = p->last_id == 0x7fffffff ? 1 : p->last_id + 1;
        int id;
        int r = id_allocator_get_above(&p->ids, w, start, &id);
        if (r == -28 && start > 1) r = id_allocator_get_above(&p->ids, w, 1, &id);
        if (r == -11) continue;
        if (r) return r;
        w->id = id;
        p->last_id = id;
        notify_mark_hold(&w->mark);
        return 0;
    }
}

long watch_add_locked(notify_group* g, inode_record* inode, u32 mask) {
    u32 eff = (mask & 0x84000fff) | 0x0800a000;
    for (;;) {
        if (notify_mark* m = notify_inode_mark_find(g, inode)) {
            u32 old = 0, now = 0;
            bool dead;
            {
                spinlock_guard l(&m->lock);
                // Destroyed since the lookup (a one-shot delivery, a removal, the inode's end):
                // destruction unlinks it under this lock, so a new lookup will not find it.
                dead = !(m->flags & mark_flag_alive);
                if (!dead) {
                    old = m->mask;
                    now = (mask & add_mask_add) ? old | eff : eff;
                    notify_mark_mask_set(m, now);
                }
            }
            if (dead) {
                notify_mark_drop(m);
                continue;
            }
            if (old != now && ((now & ~inode->notify_mask) || (old & ~now))) notify_inode_mask_update(inode);
            s32 id = watch_of(m)->id;
            notify_mark_drop(m);
            return id;
        }
        auto* w = static_cast<watch_mark*>(sized_alloc(sizeof(watch_mark), alloc_kernel));
        if (!w) return -12;
        notify_mark_init(&w->mark, watch_mark_free);
        w->id = -1;
        w->mark.mask = eff;
        per_user_record* user = g->watch.user;
        if (__atomic_load_n(&user->notify_watches, __ATOMIC_RELAXED) >= watch_max_watches) {
            notify_mark_drop(&w->mark);
            return -28;
        }
        if (int r = id_store(g, w)) {
            notify_mark_drop(&w->mark);
            return r;
        }
        // Our own reference keeps the mark whole while its id goes, whatever the reaper did
        // with the failed mark meanwhile.
        notify_mark_hold(&w->mark);
        if (watch_add_race_hook) watch_add_race_hook();
        long result = notify_mark_add(&w->mark, g, inode, nullptr, false);
        if (result) {
            watch_notify_id_remove(g, w);
        } else {
            __atomic_fetch_add(&user->notify_watches, 1, __ATOMIC_RELAXED);
            result = w->id;
        }
        notify_mark_drop(&w->mark);
        notify_mark_drop(&w->mark);
        if (result != -17) return result;
    }
}

}  // namespace

const notify_group_ops watch_notify_group_ops = {
    .should_send = watch_notify_should_send,
    .handle_event = watch_notify_event_handler,
    .free_group_private = watch_notify_ids_free,
    .freeing_mark = watch_notify_send_ignored,
    .free_event_private = free_event_private,
};

const file_ops watch_notify_file_ops = {
    .read = watch_read,
    .poll = watch_notify_poll,
    .ioctl = watch_ioctl,
    .compat_ioctl = watch_ioctl,
    .release = watch_notify_release,
    .fasync = watch_fasync,
};

u32 watch_record_size(const notify_event* e) { return 16 + padded_name_length(e); }

watch_mark* watch_mark_by_id(notify_group* g, s32 id) {
    if (id < 0) return nullptr;
    spinlock_guard l(&g->watch.id_lock);
    auto* w = static_cast<watch_mark*>(id_table_find(&g->watch.ids, id));
    if (w) notify_mark_hold(&w->mark);
    return w;
}

long watch_notify_init_flags_call(u32 flags) {
    if (flags & ~(anon_flag_cloexec | anon_flag_nonblock)) return -22;
    notify_group* g = notify_group_alloc(&watch_notify_group_ops);
    if (is_err(g)) return ptr_err(g);
    g->max_queue_length = u32(watch_max_queued_events);
    spinlock_init(&g->watch.id_lock, "watch_notify.id_lock");
    id_table_init(&g->watch.ids);
    g->watch.last_id = 0;
    g->watch.user = user_record_get(current_creds()->user);
    if (__atomic_add_fetch(&g->watch.user->notify_instances, 1, __ATOMIC_RELAXED) > watch_max_instances) {
        notify_group_put(g);
        return -24;
    }
    int fd = anonymous_fd_create("watch_notify", &watch_notify_file_ops, g, flags);
    if (fd < 0) notify_group_put(g);
    return fd;
}

long watch_notify_init_call() { return watch_notify_init_flags_call(0); }

long watch_add_call(int fd, const char* user_path, u32 mask) {
    open_file* f = instance_get(fd);
    if (is_err(f)) return ptr_err(f);
    u32 flags = (mask & add_dont_follow) ? 0 : lookup_follow;
    if (mask & add_only_dir) flags |= lookup_directory;
    path_pair p{};
    long r = user_path_lookup(descriptor_cwd, user_path, flags, &p);
    if (!r) {
        inode_record* inode = p.entry->inode;
        r = inode_access_check(inode, 4);
        if (!r) r = watch_add_locked(group_of(f), inode, mask);
        path_drop(&p);
    }
    file_put(f);
    return r;
}

long watch_remove_call(int fd, s32 id) {
    open_file* f = instance_get(fd);
    if (is_err(f)) return ptr_err(f);
    long r = -22;
    if (watch_mark* w = watch_mark_by_id(group_of(f), id)) {
        notify_mark_destroy(&w->mark);
        notify_mark_drop(&w->mark);
        r = 0;
    }
    file_put(f);
    return r;
}

}  // namespace kern
