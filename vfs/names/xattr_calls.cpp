// Extended-attribute calls. The security hooks are asked before every get, set, list and
// remove; no security module serves names of its own, so a security name that the file system
// does not keep gives -95. No notification group watches attribute changes yet: a change sends
// no event.
#include "vfs/names/xattr_calls.h"

#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/path_walk.h"

namespace kern {
namespace {

constexpr char prefix_security[] = "security.", prefix_system[] = "system.", prefix_trusted[] = "trusted.",
               prefix_user[] = "user.";

template <size_t N>
bool has_prefix(const char* name, const char (&prefix)[N]) {
    return strncmp(name, prefix, N - 1) == 0;
}

// A name of 1 to 255 bytes into a 256-byte buffer: -34 for an empty one or one longer.
int name_copy(char (&name)[xattr_name_max + 1], const char* user_name) {
    long n = copy_string_from_user(name, user_name, sizeof name);
    if (n == -enametoolong || n == 0) return -erange;
    return n < 0 ? int(n) : 0;
}

// The file of a descriptor form, with a reference: path-only opens name no inode to read.
open_file* file_of(int fd) {
    open_file* f = file_from_descriptor(u32(fd));
    if (f && (f->mode & file_mode_path_only)) {
        file_put(f);
        return nullptr;
    }
    return f;
}

template <typename F>
long on_path(const char* user_path, bool follow, bool writes, F&& body) {
    path_pair path;
    if (int r = user_path_lookup(descriptor_cwd, user_path, follow ? lookup_follow : 0, &path)) return r;
    long r = writes ? mount_write_begin(path.mount) : 0;
    if (!r) {
        r = body(path.entry);
        if (writes) mount_write_end(path.mount);
    }
    path_drop(&path);
    return r;
}

template <typename F>
long on_descriptor(int fd, bool writes, F&& body) {
    open_file* f = file_of(fd);
    if (!f) return -ebadf;
    long r = writes ? mount_write_begin(f->path.mount) : 0;
    if (!r) {
        r = body(f->path.entry);
        if (writes) mount_write_end(f->path.mount);
    }
    file_put(f);
    return r;
}

}  // namespace

int xattr_prefix_permission(inode_record* inode, const char* name, int mask) {
    bool writing = mask & may_write;
    if (writing && (inode->flags & (inode_flag_immutable | inode_flag_append))) return -eperm;
    if (has_prefix(name, prefix_security) || has_prefix(name, prefix_system)) return 0;
    if (has_prefix(name, prefix_trusted)) {
        if (!capability_check(capability_sys_admin)) return writing ? -eperm : -enodata;
        return 0;
    }
    if (has_prefix(name, prefix_user)) {
        if (!mode_is_regular(inode->mode) && !mode_is_dir(inode->mode)) return writing ? -eperm : -enodata;
        // A sticky directory's user names belong to its owner.
        if (writing && (inode->mode & 0xf200) == 0x4200 && !inode_owner_or_privileged(inode)) return -eperm;
    }
    return inode_access_check(inode, mask);
}

long xattr_security_get(inode_record* inode, const char* name, void* buffer, u32 size) {
    // The module's value is copied out by the hook itself; it keeps no copy to release.
    if (!buffer || !size) return sechook_getsecurity(inode, name, nullptr, 0);
    return sechook_getsecurity(inode, name, buffer, size);
}

int xattr_set_noperm(direntry* entry, const char* name, const void* value, u32 size, int flags) {
    inode_record* inode = entry->inode;
    if (has_prefix(name, prefix_security)) inode->flags &= ~0x1000u;  // set-id checks are owed again
    if (inode->ops && inode->ops->set_xattr) {
        int r = inode->ops->set_xattr(entry, name, value, size, flags);
        if (!r) sechook_inode_post_setxattr(entry, name, value, size, flags);
        return r;
    }
    if (has_prefix(name, prefix_security))
        return sechook_setsecurity(inode, name + sizeof prefix_security - 1, value, size, flags);
    return -eopnotsupp;
}

int xattr_set(direntry* entry, const char* name, const void* value, u32 size, int flags) {
    inode_record* inode = entry->inode;
    if (int r = xattr_prefix_permission(inode, name, may_write)) return r;
    mutex_acquire(&inode->mutex);
    int r = sechook_inode_setxattr(entry, name, value, size, flags);
    if (!r) r = xattr_set_noperm(entry, name, value, size, flags);
    mutex_release(&inode->mutex);
    return r;
}

long xattr_get(direntry* entry, const char* name, void* buffer, u32 size) {
    inode_record* inode = entry->inode;
    if (int r = xattr_prefix_permission(inode, name, may_read)) return r;
    if (int r = sechook_inode_getxattr(entry, name)) return r;
    if (has_prefix(name, prefix_security)) {
        long r = xattr_security_get(inode, name + sizeof prefix_security - 1, buffer, size);
        if (r != -eopnotsupp) return r;
    }
    if (inode->ops && inode->ops->get_xattr) return inode->ops->get_xattr(entry, name, buffer, size);
    return -eopnotsupp;
}

long xattr_get_alloc(direntry* entry, const char* name, char** buffer, u32 size, allocation_flags flags) {
    inode_record* inode = entry->inode;
    if (int r = xattr_prefix_permission(inode, name, may_read)) return r;
    if (!inode->ops || !inode->ops->get_xattr) return -eopnotsupp;
    long length = inode->ops->get_xattr(entry, name, nullptr, 0);
    if (length < 0) return length;
    char* b = *buffer;
    if (!b || u64(length) > size) {
        b = static_cast<char*>(memory_reallocate(*buffer, size_t(length) + 1, flags));
        if (!b) return -enomem;
        memset(b, 0, size_t(length) + 1);
        size = u32(length) + 1;
        *buffer = b;
    }
    return inode->ops->get_xattr(entry, name, b, size);
}

int xattr_compare(direntry* entry, const char* name, const void* value, u32 size, allocation_flags flags) {
    char* b = nullptr;
    long n = xattr_get_alloc(entry, name, &b, 0, flags);
    int r = n < 0 ? int(n) : (u64(n) != size || memcmp(b, value, size) != 0) ? -einval : 0;
    if (b) object_free(b);
    return r;
}

long xattr_list(direntry* entry, char* buffer, u32 size) {
    inode_record* inode = entry->inode;
    if (int r = sechook_inode_listxattr(entry)) return r;
    if (inode->ops && inode->ops->list_xattr) return inode->ops->list_xattr(entry, buffer, size);
    long n = sechook_listsecurity(inode, buffer, size);
    if (n > 0 && size && u32(n) > size) return -erange;
    return n;
}

int xattr_remove(direntry* entry, const char* name) {
    inode_record* inode = entry->inode;
    if (!inode->ops || !inode->ops->remove_xattr) return -eopnotsupp;
    if (int r = xattr_prefix_permission(inode, name, may_write)) return r;
    if (int r = sechook_inode_removexattr(entry, name)) return r;
    mutex_acquire(&inode->mutex);
    int r = inode->ops->remove_xattr(entry, name);
    mutex_release(&inode->mutex);
    return r;
}

int xattr_set_user(direntry* entry, const char* user_name, const void* user_value, u32 size, int flags) {
    if (flags & ~(xattr_create | xattr_replace)) return -einval;
    char name[xattr_name_max + 1];
    if (int r = name_copy(name, user_name)) return r;
    if (size > xattr_size_max) return -e2big;
    void* value = nullptr;
    if (size) {
        value = sized_alloc(size, alloc_kernel | alloc_no_warn);
        if (!value) return -enomem;
        if (copy_from_user_space(value, user_value, size)) {
            object_free(value);
            return -efault;
        }
    }
    int r = xattr_set(entry, name, value, size, flags);
    if (value) object_free(value);
    return r;
}

long xattr_get_user(direntry* entry, const char* user_name, void* user_buffer, u32 size) {
    char name[xattr_name_max + 1];
    if (int r = name_copy(name, user_name)) return r;
    if (!size) return xattr_get(entry, name, nullptr, 0);
    u32 b = size < xattr_size_max ? size : xattr_size_max;
    void* buffer = sized_alloc(b, alloc_kernel | alloc_zero | alloc_no_warn);
    if (!buffer) return -enomem;
    long r = xattr_get(entry, name, buffer, b);
    if (r > 0 && copy_to_user_space(user_buffer, buffer, u32(r))) r = -efault;
    if (r == -erange && b == xattr_size_max) r = -e2big;  // no buffer could ever take it
    object_free(buffer);
    return r;
}

long xattr_list_user(direntry* entry, char* user_buffer, u32 size) {
    if (!size) return xattr_list(entry, nullptr, 0);
    u32 b = size < xattr_size_max ? size : xattr_size_max;
    char* buffer = static_cast<char*>(sized_alloc(b, alloc_kernel | alloc_zero | alloc_no_warn));
    if (!buffer) return -enomem;
    long r = xattr_list(entry, buffer, b);
    if (r > 0 && copy_to_user_space(user_buffer, buffer, u32(r))) r = -efault;
    if (r == -erange && b == xattr_size_max) r = -e2big;
    object_free(buffer);
    return r;
}

int xattr_remove_user(direntry* entry, const char* user_name) {
    char name[xattr_name_max + 1];
    if (int r = name_copy(name, user_name)) return r;
    return xattr_remove(entry, name);
}

int xattr_set_call(const char* p, const char* n, const void* v, u32 size, int flags) {
    return int(on_path(p, true, true, [&](direntry* e) { return long(xattr_set_user(e, n, v, size, flags)); }));
}
int xattr_set_nofollow_call(const char* p, const char* n, const void* v, u32 size, int flags) {
    return int(on_path(p, false, true, [&](direntry* e) { return long(xattr_set_user(e, n, v, size, flags)); }));
}
int xattr_set_fd_call(int fd, const char* n, const void* v, u32 size, int flags) {
    return int(on_descriptor(fd, true, [&](direntry* e) { return long(xattr_set_user(e, n, v, size, flags)); }));
}
long xattr_get_call(const char* p, const char* n, void* b, u32 size) {
    return on_path(p, true, false, [&](direntry* e) { return xattr_get_user(e, n, b, size); });
}
long xattr_get_nofollow_call(const char* p, const char* n, void* b, u32 size) {
    return on_path(p, false, false, [&](direntry* e) { return xattr_get_user(e, n, b, size); });
}
long xattr_get_fd_call(int fd, const char* n, void* b, u32 size) {
    return on_descriptor(fd, false, [&](direntry* e) { return xattr_get_user(e, n, b, size); });
}
long xattr_list_call(const char* p, char* b, u32 size) {
    return on_path(p, true, false, [&](direntry* e) { return xattr_list_user(e, b, size); });
}
long xattr_list_nofollow_call(const char* p, char* b, u32 size) {
    return on_path(p, false, false, [&](direntry* e) { return xattr_list_user(e, b, size); });
}
long xattr_list_fd_call(int fd, char* b, u32 size) {
    return on_descriptor(fd, false, [&](direntry* e) { return xattr_list_user(e, b, size); });
}
int xattr_remove_call(const char* p, const char* n) {
    return int(on_path(p, true, true, [&](direntry* e) { return long(xattr_remove_user(e, n)); }));
}
int xattr_remove_nofollow_call(const char* p, const char* n) {
    return int(on_path(p, false, true, [&](direntry* e) { return long(xattr_remove_user(e, n)); }));
}
int xattr_remove_fd_call(int fd, const char* n) {
    return int(on_descriptor(fd, true, [&](direntry* e) { return long(xattr_remove_user(e, n)); }));
}

}  // namespace kern
