// The lookup entry points: one full attempt, the retries (lock-free, then locked, then once
// revalidating), and the forms that take user names, kernel names or a given root.
#include "base/assertion.h"
#include "core/process/task_record.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/names/walk_step_cached.h"

namespace kern {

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

// A state for a walk from the task's context: walk_init sets every field the walk reads but
// the last component and the open intent (a revalidate routine may look at it), cleared here.
// Clearing the whole record costs a short walk more than one component's search: the stores
// must all be written before the walk's first locked instruction goes ahead.
void state_clear(lookup_state* s) {
    s->last = {};
    s->intent = {};
}

}  // namespace

int walk_lookup_at(int descriptor, const char* name, u32 flags, lookup_state* s) {
    open_file* base = nullptr;
    int r = walk_init(descriptor, name, flags | lookup_parent, s, &base);
    if (r)
        return r;
    current_task()->link_total = 0;
    r = walk_path_components(name, s);
    if (!r && !(flags & lookup_parent))
        r = lookup_last(s);
    if (!r)
        r = walk_complete(s);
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

int walk_lookup(int descriptor, const char* name, u32 flags, lookup_state* s) {
    int r = walk_lookup_at(descriptor, name, flags | lookup_rcu, s);
    if (r == walk_retry_locked)
        r = walk_lookup_at(descriptor, name, flags, s);
    if (r == -estale)
        r = walk_lookup_at(descriptor, name, flags | lookup_revalidate, s);
    return r;
}

int user_path_lookup_empty_ok(int descriptor, const char* user_name, u32 flags, path_pair* out, int* empty_out) {
    KERN_ASSERT(!(flags & lookup_parent));
    char* name = user_name_copy(user_name, flags, empty_out);
    if (is_err(name))
        return int(ptr_err(name));
    lookup_state s;
    state_clear(&s);
    int r = walk_lookup(descriptor, name, flags, &s);
    path_name_free(name);
    if (!r)
        *out = s.path;
    return r;
}

int user_path_lookup(int descriptor, const char* user_name, u32 flags, path_pair* out) {
    return user_path_lookup_empty_ok(descriptor, user_name, flags, out, nullptr);
}

int path_lookup_kernel(const char* name, u32 flags, path_pair* out) {
    lookup_state s;
    state_clear(&s);
    int r = walk_lookup(descriptor_cwd, name, flags, &s);
    if (!r)
        *out = s.path;
    return r;
}

int path_lookup_parent_kernel(const char* name, lookup_state* s) {
    return walk_lookup(descriptor_cwd, name, lookup_parent, s);
}

int path_lookup_under_root(direntry* root_entry, mount_public* root_mount, const char* name, u32 flags,
                           path_pair* out) {
    KERN_ASSERT(!(flags & lookup_parent));
    lookup_state s{};
    s.root = {root_mount, root_entry};
    int r = walk_lookup(-1, name, flags | lookup_root_given, &s);
    if (!r)
        *out = s.path;
    return r;
}

int walk_user_parent(int descriptor, const char* user_name, lookup_state* s, char** name_out) {
    char* name = user_name_fetch(user_name);
    if (is_err(name))
        return int(ptr_err(name));
    int r = walk_lookup(descriptor, name, lookup_parent, s);
    if (r) {
        path_name_free(name);
        return r;
    }
    *name_out = name;
    return 0;
}

}  // namespace kern
