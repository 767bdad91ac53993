// Access-control lists of in-memory inodes: the lists exist only as the inode's cached list
// pointers, replaced under the inode lock (the old one freed after a grace period).
#include "extfs/shared/memfs_acl.h"

#include "base/lib/string.h"
#include "base/spinlock.h"
#include "extfs/shared/posix_acl.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

// Serves the two POSIX access-list attributes of in-memory inodes, and keeps the lists in step
// with the mode bits. Attribute calls come in through the handler tables and end in the names,
// fetch and store functions, while inherit, mode_apply and forget follow an inode's creation, mode
// change and end. All of them go through list_get, which returns a counted reference, and
// list_set, which takes one over. A null pointer means the inode has no such list.
const char access_name[] = "system.posix_acl_access";
const char default_name[] = "system.posix_acl_default";

void** slot_of(inode_record* inode, u32 type) {
    // Any type other than memfs_acl_access selects the default list.
    return type == memfs_acl_access ? &inode->access_list : &inode->default_access_list;
}

// The inode's list of the type with a reference, or null.
pacl_record* list_get(inode_record* inode, u32 type) {
    spinlock_guard g(&inode->lock);
    // The reference is taken under the lock, so a concurrent list_set cannot drop the last one
    // between the read and the hold.
    return static_cast<pacl_record*>(pacl_hold(*slot_of(inode, type)));
}

// Installs the list (its reference passes to the inode) and lets the old one go.
void list_set(inode_record* inode, u32 type, pacl_record* acl) {
    pacl_seal(acl);
    void* old;
    {
        spinlock_guard g(&inode->lock);
        old = *slot_of(inode, type);
        *slot_of(inode, type) = acl;
    }
    pacl_release(old);
}

long handler_list(direntry* e, char* buffer, u32 size, const char* name, u32 len, u32 type) {
    return memfs_acl_names(e, buffer, size, name, len, type);
}
long handler_get(direntry* e, const char* name, void* buffer, u32 size, u32 type) {
    return memfs_acl_fetch(e, name, buffer, size, type);
}
int handler_set(direntry* e, const char* name, const void* value, u32 size, int flags, u32 type) {
    return memfs_acl_store(e, name, value, size, flags, type);
}

}  // namespace

const xattr_handler memfs_acl_access_handler = {access_name, memfs_acl_access, handler_list, handler_get, handler_set};
const xattr_handler memfs_acl_default_handler = {default_name, memfs_acl_default, handler_list, handler_get,
                                                 handler_set};
const xattr_handler* const memfs_acl_xattr_handlers[] = {&memfs_acl_access_handler, &memfs_acl_default_handler,
                                                         nullptr};

// The list is fetched only to see whether it exists. The result counts the closing zero: 24 for
// "system.posix_acl_access", 25 for the default name. A buffer that is too short stays untouched,
// but the same size is returned.
long memfs_acl_names(direntry* entry, char* buffer, u32 size, const char*, u32, u32 type) {
    pacl_record* acl = list_get(entry->inode, type);
    if (!acl)
        return 0;
    pacl_release(acl);
    const char* n = type == memfs_acl_access ? access_name : default_name;
    u32 need = u32(strlen(n)) + 1;
    if (buffer && size >= need)
        memcpy(buffer, n, need);
    return need;
}

long memfs_acl_fetch(direntry* entry, const char* name, void* buffer, u32 size, u32 type) {
    // The handler's name is the whole attribute name, so anything left after it is refused.
    if (name && *name)
        return -einval;
    pacl_record* acl = list_get(entry->inode, type);
    if (!acl)
        return -enodata;
    long r = pacl_wire_encode(acl, buffer, size);
    pacl_release(acl);
    return r;
}

int memfs_acl_store(direntry* entry, const char* name, const void* value, u32 size, int, u32 type) {
    inode_record* inode = entry->inode;
    if (name && *name)
        return -einval;
    if (mode_is_link(inode->mode))
        return -eopnotsupp;
    if (!inode_owner_or_privileged(inode))
        return -eperm;
    pacl_record* acl = nullptr;
    // Without a value `acl` stays null, which removes the list. A value that decodes to null does
    // the same.
    if (value) {
        acl = pacl_wire_decode(value, size);
        if (is_err(acl))
            return int(ptr_err(acl));
        if (acl) {
            int err = pacl_well_formed(acl);
            if (err) {
                pacl_release(acl);
                return err;
            }
        }
    }
    // Only directories carry a default list. Removing one elsewhere succeeds, as there is nothing
    // to remove.
    if (type == memfs_acl_default && !mode_is_dir(inode->mode)) {
        pacl_release(acl);
        return acl ? -einval : 0;
    }
    if (type == memfs_acl_access && acl) {
        u16 mode = inode->mode;
        // The owner, group and other entries of the list also set the mode bits. A list of just
        // rw-, r-- and r-- equals mode 0644, so r is 0 and the mode alone is kept; a positive r
        // means the list says more and is stored as well.
        int r = pacl_mode_equivalent(acl, &mode);
        if (r < 0) {
            pacl_release(acl);
            return r;
        }
        inode->mode = mode;
        inode->change_time = inode_time_now(inode);
        if (r == 0) {
            pacl_release(acl);
            acl = nullptr;
        }
    }
    list_set(inode, type, acl);
    return 0;
}

int memfs_acl_inherit(inode_record* inode, inode_record* dir) {
    pacl_record* def = mode_is_link(inode->mode) ? nullptr : list_get(dir, memfs_acl_default);
    if (!def) {
        // The creation mask counts only without a default list: 0666 under mask 022 becomes 0644.
        // Links are left alone.
        if (!mode_is_link(inode->mode))
            inode->mode &= u16(~(current_umask_get() & 0777));
        return 0;
    }
    // A new directory also passes the default list on. It needs a reference of its own, because
    // list_set takes one over and `def` is still used below.
    if (mode_is_dir(inode->mode))
        list_set(inode, memfs_acl_default, static_cast<pacl_record*>(pacl_hold(def)));
    u16 mode = inode->mode;
    int r = pacl_inherit(&def, alloc_kernel, &mode);
    if (r < 0)
        return r;
    inode->mode = mode;
    // With 1, `def` has become the access list and its reference goes to the inode. With 0 the
    // mode bits say it all.
    if (r == 1)
        list_set(inode, memfs_acl_access, def);
    else
        pacl_release(def);
    return 0;
}

int memfs_acl_mode_apply(inode_record* inode) {
    if (mode_is_link(inode->mode))
        return -eopnotsupp;
    pacl_record* acl = list_get(inode, memfs_acl_access);
    if (!acl)
        return 0;
    // `acl` is passed by address because the call may put another list in its place; whatever it
    // leaves there is installed.
    int err = pacl_mode_apply(&acl, alloc_kernel, inode->mode);
    if (err)
        return err;
    list_set(inode, memfs_acl_access, acl);
    return 0;
}

void memfs_acl_forget(inode_record* inode) {
    list_set(inode, memfs_acl_access, nullptr);
    list_set(inode, memfs_acl_default, nullptr);
}

}  // namespace kern
