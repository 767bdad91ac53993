// Rendering (mount, entry) pairs back into path texts, backwards from the end of a buffer,
// with the rename lock held for writing so that nothing moves during the walk; and the
// current-directory call.
//
//   buffer: [ .......... free .......... | / a / b \0 ]
//                                       ^ text start moves left as names are put in front
#include <cstdarg>

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/mount.h"
#include "vfs/names/path_render.h"

namespace kern {

namespace {
constexpr char deleted_suffix[] = " (deleted)";    // 10 bytes
constexpr char deleted_marker[] = "//deleted";     // 10 bytes with the NUL: "/" first
constexpr char unreachable_prefix[] = "(unreachable)";  // 13 bytes
static_assert(sizeof(deleted_suffix) - 1 == 10 && sizeof(deleted_marker) == 10 && sizeof(unreachable_prefix) - 1 == 13);

int prepend_name(char** text, int* left, direntry* e) {
    spinlock_guard g(&e->lock);
    return path_prepend(text, left, e->name.name, int(e->name.length));
}

bool unlinked(const direntry* e) { return !direntry_is_hashed(e) && !direntry_is_root(e); }

path_pair task_root() {
    path_pair root = {};
    task_record* t = current_task();
    if (t && t->fs) {
        spinlock_guard g(&t->fs->lock);
        root = t->fs->root;
        if (root.entry)
            path_hold(&root);
    }
    return root;
}

}  // namespace

int path_prepend(char** text, int* left, const char* bytes, int count) {
    *left -= count;
    if (*left < 0)
        return -enametoolong;
    *text -= count;
    memcpy(*text, bytes, size_t(count));
    return 0;
}

int path_prepend_walk(const path_pair* path, const path_pair* root, char** text, int* left) {
    mount_lock_local();
    direntry* e = path->entry;
    mount_record* m = mount_of(path->mount);
    bool slash = false;
    int err = 0;
    while (e != root->entry || &m->pub != root->mount) {
        if (e == m->pub.root || direntry_is_root(e)) {
            if (m->parent == m) {
                // A global root.
                if (direntry_is_root(e) && (e->name.length != 1 || e->name.name[0] != '/'))
                    log_printf(KERN_WARNING "root entry with name %s\n", e->name.name);
                if (!slash)
                    err = path_prepend(text, left, "/", 1);
                if (!err)
                    err = m->ns ? 1 : 2;
                mount_unlock_local();
                return err;
            }
            e = m->mountpoint;
            m = m->parent;
            continue;
        }
        err = prepend_name(text, left, e);
        if (!err)
            err = path_prepend(text, left, "/", 1);
        if (err)
            break;
        slash = true;
        e = e->parent;
    }
    if (!err && !slash)
        err = path_prepend(text, left, "/", 1);
    mount_unlock_local();
    return err;
}

namespace {
// Renders from the task's root; a positive walk result means the root was never reached.
char* render_from_task_root(const path_pair* path, char* buffer, int length, bool mark_unreachable) {
    direntry* e = path->entry;
    if (e->ops && e->ops->name_generator)
        return e->ops->name_generator(e, buffer, length);
    path_pair root = task_root();
    char* text = buffer + length;
    int left = length;
    seq_lock_write(&path_rename_sequence);
    int err = path_prepend(&text, &left, "", 1);
    if (!err && unlinked(e))
        err = path_prepend(&text, &left, deleted_suffix, 10);
    if (!err)
        err = path_prepend_walk(path, &root, &text, &left);
    seq_unlock_write(&path_rename_sequence);
    if (root.entry)
        path_drop(&root);
    if (mark_unreachable && err > 0)
        err = path_prepend(&text, &left, unreachable_prefix, 13);
    return err < 0 ? err_ptr<char>(err) : text;
}
}  // namespace

char* path_render(const path_pair* path, char* buffer, int length) {
    return render_from_task_root(path, buffer, length, false);
}

char* path_render_with_unreachable(const path_pair* path, char* buffer, int length) {
    return render_from_task_root(path, buffer, length, true);
}

char* path_render_under_root(const path_pair* path, const path_pair* root, char* buffer, int length) {
    char* text = buffer + length;
    int left = length;
    int err = path_prepend(&text, &left, "", 1);
    seq_lock_write(&path_rename_sequence);
    if (!err)
        err = path_prepend_walk(path, root, &text, &left);
    seq_unlock_write(&path_rename_sequence);
    if (err < 0)
        return err_ptr<char>(err);
    return err > 0 ? nullptr : text;
}

char* path_render_absolute(const path_pair* path, char* buffer, int length) {
    char* text = buffer + length;
    int left = length;
    path_pair none = {};
    int err = path_prepend(&text, &left, "", 1);
    seq_lock_write(&path_rename_sequence);
    if (!err)
        err = path_prepend_walk(path, &none, &text, &left);
    seq_unlock_write(&path_rename_sequence);
    if (err > 1)
        return err_ptr<char>(-einval);
    return err < 0 ? err_ptr<char>(err) : text;
}

namespace {

char* entry_path_core(direntry* e, char* buffer, int length) {
    char* end = buffer + length;
    char* text = end;
    int left = length;
    if (path_prepend(&text, &left, "", 1) || left < 1)
        return err_ptr<char>(-enametoolong);
    char* result = text - 1;
    *result = '/';
    while (!direntry_is_root(e)) {
        if (prepend_name(&text, &left, e) || path_prepend(&text, &left, "/", 1))
            return err_ptr<char>(-enametoolong);
        result = text;
        e = e->parent;
    }
    return result;
}

}  // namespace

char* direntry_path_raw(direntry* e, char* buffer, int length) {
    seq_lock_write(&path_rename_sequence);
    char* r = entry_path_core(e, buffer, length);
    seq_unlock_write(&path_rename_sequence);
    return r;
}

char* direntry_path_render(direntry* e, char* buffer, int length) {
    seq_lock_write(&path_rename_sequence);
    char* r;
    bool marked = false;
    int use = length;
    if (unlinked(e)) {
        if (length < 10) {
            seq_unlock_write(&path_rename_sequence);
            return err_ptr<char>(-enametoolong);
        }
        memcpy(buffer + length - 10, deleted_marker, 10);
        // The path's NUL lands on the marker's first byte, which becomes "/" again after.
        use = length - 9;
        marked = true;
    }
    r = entry_path_core(e, buffer, use);
    if (marked && !is_err(r))
        buffer[use - 1] = '/';
    seq_unlock_write(&path_rename_sequence);
    return r;
}

char* direntry_dynamic_name(direntry*, char* buffer, int length, const char* fmt, ...) {
    char scratch[64];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(scratch, sizeof(scratch), fmt, ap) + 1;
    va_end(ap);
    if (n > 64 || n > length)
        return err_ptr<char>(-enametoolong);
    char* at = buffer + length - n;
    memcpy(at, scratch, size_t(n));
    return at;
}

long getcwd_core(char* page, int page_size, const path_pair* root, const path_pair* pwd, char** out) {
    seq_lock_write(&path_rename_sequence);
    if (unlinked(pwd->entry)) {
        seq_unlock_write(&path_rename_sequence);
        return -enoent;
    }
    char* text = page + page_size;
    int left = page_size;
    int err = path_prepend(&text, &left, "", 1);
    if (!err)
        err = path_prepend_walk(pwd, root, &text, &left);
    seq_unlock_write(&path_rename_sequence);
    if (err < 0)
        return err;
    if (err > 0 && (err = path_prepend(&text, &left, unreachable_prefix, 13)))
        return err;
    *out = text;
    return long(page + page_size - text);
}

long getcwd_call(char* user_buffer, u32 size) {
    char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!page)
        return -enomem;
    task_record* t = current_task();
    long r = -enoent;
    if (t && t->fs) {
        path_pair root, pwd;
        {
            spinlock_guard g(&t->fs->lock);
            root = t->fs->root;
            pwd = t->fs->pwd;
            path_hold(&root);
            path_hold(&pwd);
        }
        char* text = nullptr;
        r = getcwd_core(page, 4096, &root, &pwd, &text);
        if (r > 0) {
            if (u32(r) > size)
                r = -erange;
            else if (copy_to_user_space(user_buffer, text, u32(r)))
                r = -efault;
        }
        path_drop(&pwd);
        path_drop(&root);
    }
    object_free(page);
    return r;
}

}  // namespace kern
