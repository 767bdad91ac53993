// The walk itself: the starting point, the component loop, the lookup of one name (lock-free
// first, locked as the fall-back), leaving lock-free mode in the middle, the dots, the end of a
// walk, and one full attempt of a lookup (walk_lookup_at) made of them.
//
// Lock-free mode holds this CPU's mount read lock and a read section from walk_init until the
// walk leaves it; every step checks the entry sequence sampled when it began, and a mismatch
// gives -10, which repeats the whole lookup in locked mode.
#include "base/assertion.h"
#include "base/hw.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/name_hash.h"
#include "vfs/names/path_walk.h"
#include "vfs/names/permission_cached.h"
#include "vfs/names/walk_step_cached.h"

namespace kern {

namespace {

bool in_rcu(const lookup_state* s) { return s->flags & lookup_rcu; }

fs_context* task_fs() {
    task_record* t = current_task();
    return t ? t->fs : nullptr;
}

// `self`: the running task's record, read once a walk by the callers that have it.
void enter_lockfree_as(task_record* self) {
    mount_lock_local();
    rcu_reader_enter_as(self);
}

void exit_lockfree_as(task_record* self) {
    rcu_reader_exit_as(self);
    mount_unlock_local();
}

void enter_lockfree() { enter_lockfree_as(current_task()); }

void exit_lockfree() { exit_lockfree_as(current_task()); }

// Copies the context's root or current directory without a lock; the entry's sequence sampled
// with it.
inline __attribute__((always_inline)) path_pair context_path_rcu(fs_context* fs, bool root, u32* sequence) {
    for (;;) {
        u32 s = seq_read_begin(&fs->sequence);
        path_pair p = root ? fs->root : fs->pwd;
        *sequence = seq_read_begin(&p.entry->sequence);
        if (!seq_read_retry(&fs->sequence, s))
            return p;
    }
}

path_pair context_path_held(fs_context* fs, bool root) {
    spinlock_acquire(&fs->lock);
    path_pair p = root ? fs->root : fs->pwd;
    path_hold(&p);
    spinlock_release(&fs->lock);
    return p;
}

void leave_clear_root(lookup_state* s) {
    s->flags &= ~lookup_rcu;
    if (!(s->flags & lookup_root_given))
        s->root = {};
}

// The found path replaces the state's (in locked mode dropping what the state held).
void path_adopt(lookup_state* s, const path_pair* p, inode_record* inode) {
    if (!in_rcu(s)) {
        direntry_put(s->path.entry);
        if (s->path.mount != p->mount)
            mount_release(s->path.mount);
    }
    s->path = *p;
    s->inode = inode;
}

// Search permission on the current directory the full way, leaving lock-free mode when the
// check cannot answer without sleeping (the component loop answers from the cached bits first).
int may_lookup(lookup_state* s) {
    if (in_rcu(s)) {
        int r = inode_access_check(s->inode, may_exec | may_not_block);
        if (r != walk_retry_locked)
            return r;
        if (walk_leave_lockfree(s, nullptr))
            return walk_retry_locked;
    }
    return inode_access_check(s->inode, may_exec);
}

// Crosses mount points without locks; false when the walk must fall back.
bool cross_managed_rcu(lookup_state* s, path_pair* path, inode_record** inode, u32* sequence) {
    for (;;) {
        direntry* e = path->entry;
        u32 f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
        if ((f & de_manage_transit) && e->ops->manage_transit(e, true) < 0)
            return false;
        if (f & de_mounted) {
            if (mount_record* m = mount_lookup_child(path->mount, e, 1)) {
                path->mount = &m->pub;
                path->entry = m->pub.root;
                s->flags |= lookup_jumped;
                *sequence = seq_read_begin(&path->entry->sequence);
                *inode = path->entry->inode;
                continue;
            }
        }
        return !(f & de_need_automount);
    }
}

int revalidate(direntry* e, lookup_state* s) { return e->ops->revalidate(e, s); }

// The component loop asks both for every directory it passes: once the cached bit is set the
// answer needs no call.
bool can_lookup_cached(inode_record* inode) {
    if (inode && (__atomic_load_n(&inode->op_flags, __ATOMIC_RELAXED) & inode_op_lookup))
        return true;
    return inode_can_lookup(inode);
}

bool link_to_follow_cached(inode_record* inode) {
    if (__atomic_load_n(&inode->op_flags, __ATOMIC_RELAXED) & inode_op_no_follow)
        return false;
    return inode_is_link_to_follow(inode);
}

}  // namespace

bool inode_can_lookup(inode_record* inode) {
    if (!inode)
        return false;
    if (__atomic_load_n(&inode->op_flags, __ATOMIC_RELAXED) & inode_op_lookup)
        return true;
    if (!inode->ops || !inode->ops->lookup)
        return false;
    spinlock_acquire(&inode->lock);
    inode->op_flags |= inode_op_lookup;
    spinlock_release(&inode->lock);
    return true;
}

bool inode_is_link_to_follow(inode_record* inode) {
    if (__atomic_load_n(&inode->op_flags, __ATOMIC_RELAXED) & inode_op_no_follow)
        return false;
    if (inode->ops && inode->ops->follow_link)
        return true;
    spinlock_acquire(&inode->lock);
    inode->op_flags |= inode_op_no_follow;
    spinlock_release(&inode->lock);
    return false;
}

void path_drop_unless_walk(const path_pair* path, const lookup_state* s) {
    direntry_put(path->entry);
    if (path->mount != s->path.mount)
        mount_release(path->mount);
}

namespace {

void init_fields(lookup_state* s, u32 flags, open_file** base_out) {
    s->last_type = last_root;
    s->flags = flags | lookup_jumped;
    s->depth = 0;
    if (base_out)
        *base_out = nullptr;
}

// The usual start, from the task's root or current directory in lock-free mode; false when the
// general start must run (nothing done). The mount read lock comes before the state's stores,
// which would otherwise all wait to be written ahead of its locked instruction.
inline __attribute__((always_inline)) bool walk_init_context_rcu(task_record* self, int descriptor, const char* name,
                                                                 u32 flags, lookup_state* s, open_file** base_out) {
    const char first = *name;
    if (!(flags & lookup_rcu) || (flags & lookup_root_given) || (first != '/' && descriptor != descriptor_cwd))
        return false;
    fs_context* fs = self ? self->fs : nullptr;
    if (!fs || !fs->root.entry)
        return false;
    enter_lockfree_as(self);
    bool root = first == '/';
    path_pair p = context_path_rcu(fs, root, &s->sequence);
    s->path = p;
    s->root = root ? p : path_pair{};
    s->inode = p.entry->inode;
    init_fields(s, flags, base_out);
    return true;
}

}  // namespace

int walk_init(int descriptor, const char* name, u32 flags, lookup_state* s, open_file** base_out) {
    if (walk_init_context_rcu(current_task(), descriptor, name, flags, s, base_out))
        return 0;
    const char first = *name;
    bool rcu = flags & lookup_rcu;
    init_fields(s, flags, base_out);
    if (flags & lookup_root_given) {
        inode_record* inode = s->root.entry->inode;
        if (*name) {
            if (!inode_can_lookup(inode))
                return -enotdir;
            if (int r = inode_access_check(inode, may_exec))
                return r;
        }
        s->path = s->root;
        s->inode = inode;
        if (rcu) {
            enter_lockfree();
            s->sequence = seq_read_begin(&s->path.entry->sequence);
        } else {
            path_hold(&s->path);
        }
        return 0;
    }
    if (first == '/' || descriptor == descriptor_cwd) {
        fs_context* fs = task_fs();
        s->root = {};
        if (!fs || !fs->root.entry)
            return -enoent;
        bool root = first == '/';
        s->path = context_path_held(fs, root);
        if (root) {
            s->root = s->path;
            path_hold(&s->path);
        }
    } else {
        s->root = {};
        int needs_put = 0;
        open_file* f = file_from_descriptor_light_raw(u32(descriptor), &needs_put);
        if (!f)
            return -ebadf;
        direntry* e = f->path.entry;
        if (*name) {
            int r = 0;
            if (!e->inode || !mode_is_dir(e->inode->mode))
                r = -enotdir;
            else
                r = inode_access_check(e->inode, may_exec);
            if (r) {
                if (needs_put)
                    file_put(f);
                return r;
            }
        }
        s->path = f->path;
        if (rcu) {
            enter_lockfree();
            s->sequence = seq_read_begin(&e->sequence);
            if (needs_put) {
                if (base_out)
                    *base_out = f;
                else
                    file_put(f);
            }
        } else {
            path_hold(&s->path);
            if (needs_put)
                file_put(f);
        }
    }
    s->inode = s->path.entry->inode;
    return 0;
}

int walk_leave_lockfree(lookup_state* s, direntry* child) {
    KERN_ASSERT(in_rcu(s));
    fs_context* fs = task_fs();
    bool want_root = s->root.mount && !(s->flags & lookup_root_given);
    if (want_root) {
        spinlock_acquire(&fs->lock);
        if (s->root.mount != fs->root.mount || s->root.entry != fs->root.entry) {
            spinlock_release(&fs->lock);
            return walk_retry_locked;
        }
    }
    direntry* parent = s->path.entry;
    spinlock_acquire(&parent->lock);
    bool ok;
    if (!child) {
        ok = __atomic_load_n(&parent->sequence, __ATOMIC_ACQUIRE) == s->sequence;
        if (ok) {
            parent->count++;
            KERN_ASSERT(parent->inode == s->inode);
        }
    } else {
        ok = __atomic_load_n(&child->parent, __ATOMIC_ACQUIRE) == parent;
        if (ok) {
            spinlock_acquire(&child->lock);
            ok = __atomic_load_n(&child->sequence, __ATOMIC_ACQUIRE) == s->sequence;
            if (ok) {
                child->count++;
                KERN_ASSERT(parent->count);
                parent->count++;
            }
            spinlock_release(&child->lock);
        }
    }
    spinlock_release(&parent->lock);
    if (!ok) {
        if (want_root)
            spinlock_release(&fs->lock);
        return walk_retry_locked;
    }
    if (want_root) {
        path_hold(&s->root);
        spinlock_release(&fs->lock);
    }
    // Taken before the mount read lock goes: an unmount cannot finish a release meanwhile.
    mount_hold(s->path.mount);
    exit_lockfree();
    s->flags &= ~lookup_rcu;
    return 0;
}

namespace {

// A final entry reached by a jump is asked once more where its file system wants that.
int complete_revalidate_jumped(lookup_state* s) {
    direntry* e = s->path.entry;
    if (e->sb->type && (e->sb->type->flags & fstype_revalidate_jumps)) {
        int st = revalidate(e, s);
        if (st > 0)
            return 0;
        if (st == 0)
            st = -estale;
        path_drop(&s->path);
        return st;
    }
    return 0;
}

inline int complete_revalidate(lookup_state* s) {
    if ((s->flags & lookup_jumped) && (s->path.entry->flags & de_op_revalidate))
        return complete_revalidate_jumped(s);
    return 0;
}

}  // namespace

namespace {

inline __attribute__((always_inline)) int walk_complete_inline(lookup_state* s, task_record* self) {
    direntry* e = s->path.entry;
    if (in_rcu(s)) {
        // An entry in use is raised without its lock. The sequence read after that raise decides
        // as the one read under the lock would (a move since the walk sampled it has changed
        // it); a reference taken in vain is dropped outside the read section. The state's own
        // stores come after the last locked instruction, which would otherwise wait for them.
        bool raised = direntry_hold_if_used(e);
        if (!raised)
            spinlock_acquire(&e->lock);
        bool same = __atomic_load_n(&e->sequence, __ATOMIC_ACQUIRE) == s->sequence;
        if (!raised) {
            if (same)
                e->count++;
            spinlock_release(&e->lock);
        }
        if (!same) {
            leave_clear_root(s);
            exit_lockfree_as(self);
            if (raised)
                direntry_put(e);
            return walk_retry_locked;
        }
        KERN_ASSERT(e->inode == s->inode);
        mount_hold(s->path.mount);
        exit_lockfree_as(self);
        leave_clear_root(s);
    }
    return complete_revalidate(s);
}

}  // namespace

int walk_complete(lookup_state* s) { return walk_complete_inline(s, current_task()); }

void walk_terminate(lookup_state* s) {
    if (in_rcu(s)) {
        leave_clear_root(s);
        exit_lockfree();
    } else {
        path_drop(&s->path);
    }
}

int walk_dotdot_lockfree(lookup_state* s) {
    if (!s->root.mount) {
        u32 unused;
        s->root = context_path_rcu(task_fs(), true, &unused);
    }
    for (;;) {
        if (s->path.entry == s->root.entry && s->path.mount == s->root.mount)
            break;
        direntry* e = s->path.entry;
        if (e != s->path.mount->root) {
            direntry* parent = __atomic_load_n(&e->parent, __ATOMIC_ACQUIRE);
            u32 seq = seq_read_begin(&parent->sequence);
            if (seq_read_retry(&e->sequence, s->sequence)) {
                leave_clear_root(s);
                exit_lockfree();
                return walk_retry_locked;
            }
            s->path.entry = parent;
            s->sequence = seq;
            break;
        }
        mount_record* m = mount_of(s->path.mount);
        if (m->parent == m)
            break;
        s->path = {&m->parent->pub, m->mountpoint};
        s->sequence = seq_read_begin(&s->path.entry->sequence);
    }
    while (direntry_is_mountpoint(s->path.entry)) {
        mount_record* m = mount_lookup_child(s->path.mount, s->path.entry, 1);
        if (!m)
            break;
        s->path = {&m->pub, m->pub.root};
        s->sequence = seq_read_begin(&s->path.entry->sequence);
    }
    s->inode = s->path.entry->inode;
    return 0;
}

void walk_dotdot(lookup_state* s) {
    if (!s->root.mount)
        s->root = context_path_held(task_fs(), true);
    for (;;) {
        if (s->path.entry == s->root.entry && s->path.mount == s->root.mount)
            break;
        if (s->path.entry != s->path.mount->root) {
            direntry* parent = direntry_parent_get(s->path.entry);
            direntry_put(s->path.entry);
            s->path.entry = parent;
            break;
        }
        if (!path_follow_up(&s->path))
            break;
    }
    while (direntry_is_mountpoint(s->path.entry)) {
        mount_public* m = mount_lookup_child_held(&s->path);
        if (!m)
            break;
        path_drop(&s->path);
        s->path = {m, direntry_hold(m->root)};
    }
    s->inode = s->path.entry->inode;
}

int walk_dots(lookup_state* s, u32 type) {
    if (type != last_dotdot)
        return 0;
    if (in_rcu(s))
        return walk_dotdot_lockfree(s);
    walk_dotdot(s);
    return 0;
}

direntry* lookup_or_create_entry(name_record* name, direntry* parent, lookup_state* s) {
    direntry* e = direntry_lookup(parent, name);
    if (e && !(e->flags & de_need_lookup)) {
        if (!(e->flags & de_op_revalidate))
            return e;
        int st = e->ops->revalidate(e, s);
        if (st > 0)
            return e;
        if (st < 0) {
            direntry_put(e);
            return err_ptr<direntry>(st);
        }
        if (direntry_invalidate(e))
            return e;
        direntry_put(e);
        e = nullptr;
    }
    if (!e) {
        e = direntry_alloc_child(parent, name);
        if (!e)
            return err_ptr<direntry>(-enomem);
    }
    inode_record* dir = parent->inode;
    if (dir->flags & inode_flag_dead) {
        direntry_put(e);
        return err_ptr<direntry>(-enoent);
    }
    if (!dir->ops || !dir->ops->lookup) {
        direntry_put(e);
        return err_ptr<direntry>(-enotdir);
    }
    direntry* other = dir->ops->lookup(dir, e, s);
    if (other) {
        direntry_put(e);
        return other;
    }
    return e;
}

direntry* lookup_last_in_walk(lookup_state* s) { return lookup_or_create_entry(&s->last, s->path.entry, s); }

direntry* lookup_single_name(const char* name, direntry* parent, int length) {
    KERN_WARN_ONCE_IF(!mutex_is_held(&parent->inode->mutex));
    if (length <= 0)
        return err_ptr<direntry>(-eacces);
    for (int i = 0; i < length; ++i)
        if (name[i] == '/' || name[i] == 0)
            return err_ptr<direntry>(-eacces);
    name_record n = {name_hash_words(name, u32(length)), u32(length), name};
    if (parent->flags & de_op_hash) {
        int r = parent->ops->hash(parent, parent->inode, &n);
        if (r < 0)
            return err_ptr<direntry>(r);
    }
    if (int r = inode_access_check(parent->inode, may_exec))
        return err_ptr<direntry>(r);
    return lookup_or_create_entry(&n, parent, nullptr);
}

int walk_lookup_component(lookup_state* s, name_record* name, path_pair* out, inode_record** inode_out) {
    direntry* parent = s->path.entry;
    direntry* e = nullptr;
    bool need_revalidate = true;
    if (in_rcu(s)) {
        u32 seq;
        inode_record* inode = s->inode;
        e = direntry_lookup_rcu(parent, name, &seq, &inode);
        if (e) {
            if (seq_read_retry(&parent->sequence, s->sequence))
                return walk_retry_locked;
            u32 f = __atomic_load_n(&e->flags, __ATOMIC_ACQUIRE);
            bool fall_back = f & de_need_lookup;
            if (!fall_back && (f & de_op_revalidate)) {
                int st = revalidate(e, s);
                if (st <= 0) {
                    if (st != walk_retry_locked)
                        need_revalidate = false;
                    fall_back = true;
                }
            }
            if (!fall_back && !(f & de_managed)) {
                // Nothing mounted or managed here (the usual case): no crossing to try.
                s->sequence = seq;
                *out = {s->path.mount, e};
                *inode_out = inode;
                return 0;
            }
            if (!fall_back) {
                path_pair p = {s->path.mount, e};
                u32 crossed = seq;
                if (cross_managed_rcu(s, &p, &inode, &crossed)) {
                    s->sequence = crossed;
                    *out = p;
                    *inode_out = inode;
                    return 0;
                }
            }
            // The child's own sequence is what leaving lock-free mode checks.
            s->sequence = seq;
        }
        if (walk_leave_lockfree(s, e))
            return walk_retry_locked;
    } else {
        e = direntry_lookup_locked(parent, name);
    }
    if (e && (e->flags & de_need_lookup)) {
        direntry_put(e);
        e = nullptr;
    }
    if (e && (e->flags & de_op_revalidate) && need_revalidate) {
        int st = revalidate(e, s);
        if (st < 0) {
            direntry_put(e);
            return st;
        }
        if (st == 0 && !direntry_invalidate(e)) {
            direntry_put(e);
            e = nullptr;
        }
    }
    if (!e) {
        KERN_ASSERT(s->inode == parent->inode);
        mutex_acquire(&parent->inode->mutex);
        e = lookup_or_create_entry(name, parent, s);
        mutex_release(&parent->inode->mutex);
        if (is_err(e))
            return int(ptr_err(e));
    }
    path_pair p = {s->path.mount, e};
    int r = walk_cross_managed(&p, s->flags);
    if (r < 0) {
        path_drop_unless_walk(&p, s);
        return r;
    }
    if (r)
        s->flags |= lookup_jumped;
    *out = p;
    *inode_out = p.entry->inode;
    return 0;
}

namespace {

// One normal component in the middle of a path (or of a link's text): looked up, a negative
// entry refused, a link followed, otherwise made the current place. On failure the state is
// ended.
int step_normal(lookup_state* s, name_record* name) {
    path_pair p;
    inode_record* inode;
    if (int r = walk_lookup_component(s, name, &p, &inode)) {
        walk_terminate(s);
        return r;
    }
    if (!inode) {
        if (!in_rcu(s))
            path_drop_unless_walk(&p, s);
        walk_terminate(s);
        return -enoent;
    }
    if (link_to_follow_cached(inode)) {
        if (in_rcu(s)) {
            if (walk_leave_lockfree(s, p.entry)) {
                walk_terminate(s);
                return walk_retry_locked;
            }
            if (p.mount != s->path.mount)
                mount_hold(p.mount);
            KERN_ASSERT(p.entry->inode == inode);
        }
        return walk_follow_link(s, &p, false);
    }
    path_adopt(s, &p, inode);
    return 0;
}

}  // namespace

namespace {

// The run of components a lock-free walk answers from the cache alone, with the walk's place
// in locals rather than the state: each needs its search granted by the cached bits, a name
// that is no dot and ends the path or is followed by one slash (not several), a directory
// without its own hash or compare routine and a child
// walk_child_cached accepts. The first directory's routines are looked at here, each later
// one's as the child it was (an entry's routines are set when it is made). Stops at the first
// component that needs more, with the state at that component's start for the general step
// (and `*name_io` pointing at it); true when it reached the last component, stored as the last.
// `last_flags` (a lookup's own flags) asks for the last component too, unless they stop at the
// parent: the step lookup_last would take from the cache, taken here with the walk's place
// still in locals (`*last_taken` says so; anything less leaves the last to lookup_last).
// A child of a middle component is a directory the walk searches next: its search and its
// cached operation bits are tested as soon as it is found, in one look at its mode word, and a
// child that fails either is not taken (the general step takes the component again).
inline __attribute__((always_inline)) bool walk_cached_run(const char** name_io, lookup_state* s,
                                                           const credentials* creds, u32 last_flags,
                                                           bool* last_taken) {
    const char* name = *name_io;
    direntry* dir = s->path.entry;
    inode_record* inode = s->inode;
    u32 seq = s->sequence;
    bool last = false;
    bool taken = false;
    bool slash = false;
    direntry* child;
    inode_record* found;
    u32 child_seq;
    constexpr u32 own_names = de_op_hash | de_op_compare;
    const u32 fs_uid = creds->fs_uid;
    if ((__atomic_load_n(&dir->flags, __ATOMIC_RELAXED) & own_names) || !inode_search_granted_cached_as(inode, fs_uid))
        return false;
    for (;;) {
        u32 hash;
        const char* next = name_scan_end_of(name, &hash);
        u32 length = u32(next - name);
        if (length <= 2 && name[0] == '.' && (length == 1 || name[1] == '.'))
            break;
        // The scan stopped at the NUL or at a slash, stepped over here. One slash between
        // components is the usual case; a run of them is left to the general step.
        if (*next) {
            ++next;
            if (kern_unlikely(*next == '/'))
                break;
        }
        name_record part = {hash, length, name};
        child = dir;
        found = inode;
        child_seq = seq;
        if (!*next) {
            s->last = part;
            last = true;
            if (!(last_flags & lookup_parent)) {
                // A trailing slash makes the last a directory to follow (as lookup_last does).
                slash = name[length] != 0;
                u16 need = (slash || (last_flags & lookup_follow)) ? inode_op_no_follow : 0;
                taken = walk_child_cached(&child, &found, &child_seq, &part, need);
            }
            break;
        }
        if (!walk_child_cached(&child, &found, &child_seq, &part, 0, own_names) ||
            !inode_search_granted_cached_as(found, fs_uid, inode_op_lookup | inode_op_no_follow))
            break;
        dir = child;
        inode = found;
        seq = child_seq;
        name = next;
    }
    *name_io = name;
    if (taken) {
        s->path.entry = child;
        s->inode = found;
        s->sequence = child_seq;
        s->flags = (s->flags & ~(lookup_jumped | lookup_parent)) | (slash ? lookup_follow | lookup_directory : 0);
        s->last_type = last_normal;
        *last_taken = true;
        return true;
    }
    // A child is never its own directory: the run moved exactly when the place changed.
    bool moved = dir != s->path.entry;
    if (moved) {
        s->path.entry = dir;
        s->inode = inode;
        s->sequence = seq;
    }
    if (moved || last)
        s->flags &= ~lookup_jumped;
    if (last)
        s->last_type = last_normal;
    return last;
}

// `last_flags` and `last_taken` as walk_cached_run's (lookup_parent: the last is left alone).
inline __attribute__((always_inline)) int walk_path_components_inline(const char* name, lookup_state* s,
                                                                     const task_record* self,
                                                                     u32 last_flags = lookup_parent,
                                                                     bool* last_taken = nullptr) {
    while (*name == '/')
        ++name;
    if (!*name)
        return 0;
    const credentials* creds = self->active_credentials;
    for (;;) {
        if (in_rcu(s) && walk_cached_run(&name, s, creds, last_flags, last_taken))
            return 0;
        // The credentials are the walking task's, read once per walk: only the task itself
        // replaces them, never in the middle of its own walk.
        if (!in_rcu(s) || !inode_search_granted_cached(s->inode, creds)) {
            if (int r = may_lookup(s)) {
                walk_terminate(s);
                return r;
            }
        }
        u32 hash;
        u32 length = name_scan_of(name, &hash);
        name_record part = {hash, length, name};
        u32 type = last_normal;
        if (name[0] == '.') {
            if (length == 1) {
                type = last_dot;
            } else if (length == 2 && name[1] == '.') {
                type = last_dotdot;
                s->flags |= lookup_jumped;
            }
        }
        if (type == last_normal) {
            s->flags &= ~lookup_jumped;
            direntry* parent = s->path.entry;
            if (parent->flags & de_op_hash) {
                int r = parent->ops->hash(parent, s->inode, &part);
                if (r < 0) {
                    walk_terminate(s);
                    return r;
                }
            }
        }
        const char* next = name + length;
        while (*next == '/')
            ++next;
        if (!*next) {
            s->last = part;
            s->last_type = type;
            return 0;
        }
        name = next;
        if (type != last_normal) {
            if (int r = walk_dots(s, type))
                return r;
            continue;
        }
        if (int r = step_normal(s, &part))
            return r;
        if (!can_lookup_cached(s->inode)) {
            walk_terminate(s);
            return -enotdir;
        }
    }
}

}  // namespace

int walk_path_components(const char* name, lookup_state* s) {
    return walk_path_components_inline(name, s, current_task());
}

namespace {

// The last component of a lookup that does not stop at the parent.
int lookup_last(lookup_state* s) {
    if (s->last_type != last_normal)
        return walk_dots(s, s->last_type);
    if (s->last.name[s->last.length])
        s->flags |= lookup_follow | lookup_directory;
    s->flags &= ~lookup_parent;
    if ((s->flags & lookup_rcu) && walk_step_cached(s, &s->last, (s->flags & lookup_follow) ? inode_op_no_follow : 0))
        return 0;
    path_pair p;
    inode_record* inode;
    if (int r = walk_lookup_component(s, &s->last, &p, &inode)) {
        walk_terminate(s);
        return r;
    }
    if (!inode) {
        if (!(s->flags & lookup_rcu))
            path_drop_unless_walk(&p, s);
        walk_terminate(s);
        return -enoent;
    }
    if ((s->flags & lookup_follow) && inode_is_link_to_follow(inode)) {
        if (s->flags & lookup_rcu) {
            if (walk_leave_lockfree(s, p.entry)) {
                walk_terminate(s);
                return walk_retry_locked;
            }
            if (p.mount != s->path.mount)
                mount_hold(p.mount);
        }
        return walk_follow_link(s, &p, true);
    }
    if (!(s->flags & lookup_rcu)) {
        direntry_put(s->path.entry);
        if (s->path.mount != p.mount)
            mount_release(s->path.mount);
    }
    s->path = p;
    s->inode = inode;
    return 0;
}

}  // namespace

// One full attempt. The lock-free start, the component loop and the end are inline here: each
// call between them costs its frame's stores, which the locked instructions at both ends of the
// walk wait for.
int walk_lookup_at(int descriptor, const char* name, u32 flags, lookup_state* s) {
    open_file* base = nullptr;
    int r = 0;
    task_record* self = current_task();
    if (!walk_init_context_rcu(self, descriptor, name, flags | lookup_parent, s, &base))
        r = walk_init(descriptor, name, flags | lookup_parent, s, &base);
    if (r)
        return r;
    self->link_total = 0;
    bool last_taken = false;
    r = walk_path_components_inline(name, s, self, flags, &last_taken);
    if (!r && !(flags & lookup_parent) && !last_taken)
        r = lookup_last(s);
    if (!r)
        r = walk_complete_inline(s, self);
    if (!r && (s->flags & lookup_directory) && !inode_can_lookup(s->path.entry->inode)) {
        path_drop(&s->path);
        r = -enotdir;
    }
    if (base)
        file_put(base);
    if (s->root.mount && !(s->flags & lookup_root_given)) {
        path_drop(&s->root);
        s->root = {};
    }
    return r;
}

}  // namespace kern
