// Dispatching a file-system event to the marks of an inode and its mount, and the event sites
// the file-system layer calls: parents of watched children, open files, removal, unmount.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/notify.h"
#include "vfs/files/lock_group.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

void (*fs_event_recorder)(void* target, u32 mask, const char* name, u32 cookie);

namespace {

u32 last_cookie;

struct dispatch_args {
    inode_record* inode;
    u32 mask;
    const void* data;
    int data_kind;
    const char* name;
    u32 cookie;
    notify_event* event;  // made on first need, shared by every group
};

int deliver_group(dispatch_args* a, notify_mark* im, notify_mark* mm) {
    if (a->mask & fs_event_modify) {
        // A modification ends what the ignored masks silenced, unless asked to survive it.
        for (notify_mark* m : {im, mm}) {
            if (!m) continue;
            spinlock_guard g(&m->lock);
            if (!(m->flags & mark_flag_ignored_survives)) m->ignored_mask = 0;
        }
    }
    u32 itest = 0, mtest = 0;
    if (im) itest = a->mask & im->mask & ~im->ignored_mask & ~fs_event_on_child;
    if (mm) {
        mtest = a->mask & mm->mask & ~mm->ignored_mask & ~fs_event_on_child;
        if (im) mtest &= ~im->ignored_mask;
    }
    if (!itest && !mtest) return 0;
    notify_group* group = im ? im->group : mm->group;
    if (group->ops->should_send &&
        !group->ops->should_send(group, a->inode, im, mm, a->mask, a->data, a->data_kind))
        return 0;
    if (!a->event) {
        a->event = fs_event_create(a->inode, a->mask, a->data, a->data_kind, a->name, a->cookie, alloc_kernel);
        if (!a->event) return -12;
    }
    return group->ops->handle_event(group, im, mm, a->event);
}

notify_mark* mark_at(list_node* n, list_node* head) {
    return n == head ? nullptr : list_entry(n, notify_mark, object_link);
}

// Mount records built by hand (tests) may carry a zeroed list: nothing marked.
bool marks_empty(const list_node* h) { return !h->next || list_empty(h); }

list_node* next_of(list_node* n) { return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE); }

// The lists are ordered by priority, then by group address, highest first: the walk in step
// must compare the same way, or a group's inode mark would be delivered apart from its mount
// mark whenever priorities and addresses disagree.
bool ranks_before(const notify_group* a, const notify_group* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return uptr(a) > uptr(b);
}

}  // namespace

int fs_event_dispatch(void* target, u32 mask, const void* data, int data_kind, const char* name, u32 cookie) {
    if (fs_event_recorder) fs_event_recorder(target, mask, name, cookie);
    auto* inode = static_cast<inode_record*>(target);
    if (!inode) return 0;
    u32 test = mask & ~fs_event_on_child;
    mount_record* mnt = nullptr;
    if (data_kind == fs_event_data_path) {
        auto* p = static_cast<const path_pair*>(data);
        if (p->mount) mnt = mount_of(p->mount);
    }
    bool modify = mask & fs_event_modify;
    bool inode_wants = inode->notify_mask & test;
    bool mount_wants = mnt && (mnt->notify_mask & test);
    if (!modify && !inode_wants && !mount_wants) return 0;
    // Nothing marked at all: no ignored mask to clear either.
    bool inode_marked = !list_empty(&inode->notify_marks);
    bool mount_marked = mnt && !marks_empty(&mnt->notify_marks);
    if (!inode_marked && !mount_marked) return 0;

    dispatch_args a{inode, mask, data, data_kind, name, cookie, nullptr};
    int idx = sleepable_rcu_reader_enter(&notify_mark_domain);
    list_node* ih = &inode->notify_marks;
    list_node* mh = mount_marked ? &mnt->notify_marks : nullptr;
    // An inode mark that only ignores must still be seen beside its group's mount mark, so the
    // inode list is walked too whenever the mount list is.
    bool walk_inode = modify || inode_wants || (mount_wants && inode_marked);
    list_node* in = walk_inode ? next_of(ih) : ih;
    list_node* mn = mh && (modify || (mnt->notify_mask & test)) ? next_of(mh) : mh;
    int result = 0;
    for (;;) {
        notify_mark* im = mark_at(in, ih);
        notify_mark* mm = mh ? mark_at(mn, mh) : nullptr;
        if (!im && !mm) break;
        int r;
        if (im && mm && im->group == mm->group) {
            r = deliver_group(&a, im, mm);
            in = next_of(in);
            mn = next_of(mn);
        } else if (im && (!mm || ranks_before(im->group, mm->group))) {
            r = deliver_group(&a, im, nullptr);
            in = next_of(in);
        } else {
            r = deliver_group(&a, nullptr, mm);
            mn = next_of(mn);
        }
        if (r && (mask & (fs_event_open_perm | fs_event_access_perm))) {
            result = r;
            break;
        }
    }
    sleepable_rcu_reader_exit(&notify_mark_domain, idx);
    fs_event_put(a.event);
    return result;
}

u32 fs_event_cookie_next() { return __atomic_add_fetch(&last_cookie, 1, __ATOMIC_RELAXED); }

int fs_event_parent_notify(const path_pair* path, direntry* entry, u32 mask) {
    if (!entry) entry = path->entry;
    if (!entry || !(__atomic_load_n(&entry->flags, __ATOMIC_RELAXED) & de_parent_watched)) return 0;
    direntry* parent = direntry_parent_get(entry);
    if (!parent) return 0;
    inode_record* pi = parent->inode;
    int r = 0;
    if (!pi || !(pi->notify_mask & fs_event_on_child) || !(pi->notify_mask & fs_event_child_events)) {
        if (pi) fs_event_children_flag_update(pi);  // the flag was stale
    } else if (pi->notify_mask & mask) {
        // The name may change under a concurrent rename: report a copy.
        char small[direntry_inline_name];
        const char* name = entry->name.name;
        char* copy = nullptr;
        {
            spinlock_guard g(&entry->lock);
            if (entry->name.length < sizeof small) {
                memcpy(small, entry->name.name, entry->name.length + 1);
                name = small;
            } else {
                copy = string_duplicate(entry->name.name, alloc_kernel);
                name = copy;
            }
        }
        if (name) {
            if (path) r = fs_event_dispatch(pi, mask | fs_event_on_child, path, fs_event_data_path, name, 0);
            else r = fs_event_dispatch(pi, mask | fs_event_on_child, entry->inode, fs_event_data_inode, name, 0);
        }
        object_free(copy);
    }
    direntry_put(parent);
    return r;
}

void fs_event_children_flag_update(inode_record* inode) {
    if (!mode_is_dir(inode->mode)) return;
    spinlock_guard g(&inode->lock);
    bool watched = (inode->notify_mask & fs_event_on_child) && (inode->notify_mask & fs_event_child_events);
    list_for_each_entry(alias, &inode->aliases, direntry, alias_link) {
        spinlock_guard a(&alias->lock);
        list_for_each_entry(child, &alias->children, direntry, child_link) {
            if (!child->inode) continue;
            spinlock_guard c(&child->lock);
            if (watched) child->flags |= de_parent_watched;
            else child->flags &= ~de_parent_watched;
        }
    }
}

void fs_event_inode_teardown(inode_record* inode) {
    if (!list_empty(&inode->notify_marks)) notify_inode_marks_clear(inode);
}

void fs_event_mount_teardown(mount_record* mount) {
    if (!marks_empty(&mount->notify_marks)) notify_mount_marks_clear(mount);
}

void fs_event_inode_removed(inode_record* inode) {
    fs_event_dispatch(inode, fs_event_delete_self, inode, fs_event_data_inode, nullptr, 0);
    fs_event_inode_teardown(inode);
}

void notify_superblock_inodes_unmount(superblock_record* sb) {
    // Only marked inodes can hear the event; each round takes one and clears its marks, so the
    // walk restarts until none is left.
    for (;;) {
        inode_record* found = nullptr;
        for (int c = 0; c < max_cpus && !found; ++c) {
            inode_list_lock_cpu(c);
            list_for_each_entry(i, &sb->inodes[c].head, inode_record, sb_link) {
                if (list_empty(&i->notify_marks)) continue;
                if (i->state & (inode_state_new | inode_state_freeing | inode_state_will_free)) continue;
                if ((found = inode_grab(i))) break;
            }
            inode_list_unlock_cpu(c);
        }
        if (!found) return;
        fs_event_dispatch(found, fs_event_unmount, found, fs_event_data_inode, nullptr, 0);
        notify_inode_marks_clear(found);
        inode_put(found);
    }
}

void fs_event_file_access(open_file* f, u32 mask) {
    if (f->mode & file_mode_no_notify) return;
    inode_record* inode = f->inode;
    if (!inode) return;
    if (mode_is_dir(inode->mode)) mask |= fs_event_is_dir;
    fs_event_parent_notify(&f->path, f->path.entry, mask);
    fs_event_dispatch(inode, mask, &f->path, fs_event_data_path, nullptr, 0);
}

void fs_event_file_close(open_file* f) {
    fs_event_file_access(f, (f->mode & file_mode_write) ? fs_event_close_write : fs_event_close_nowrite);
}

}  // namespace kern
