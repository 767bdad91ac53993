// The lookup entry points: the retries (lock-free, then locked, then once revalidating) and the
// forms that take user names, kernel names or a given root. One full attempt (walk_lookup_at)
// lives with the walk itself (walk_core.cpp), which it inlines.
#include "base/assertion.h"
#include "core/process/task_record.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"

namespace kern {

namespace {

// A state for a walk from the task's context: walk_init sets every field the walk reads but
// the last component and the open intent (a revalidate routine may look at it), cleared here.
// Clearing the whole record costs a short walk more than one component's search: the stores
// must all be written before the walk's first locked instruction goes ahead.
void state_clear(lookup_state* s) {
    s->last = {};
    s->intent = {};
}

}  // namespace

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
