// Names of the in-memory file system: directory operations, extended attributes in the
// security and trusted name spaces, export handles, and the operation tables.
//
// A name's entry holds an extra reference from its creation until its removal, which keeps the
// entry (and so the inode) cached: the entry cache is the directory.
#include "base/lib/string.h"
#include "base/memory_security_hooks.h"
#include "core/identity/capability.h"
#include "extfs/shared/memfs_acl.h"
#include "memory/cache/file_io.h"
#include "memory/ramstore/ramstore.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/async_request.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/xattr_generic.h"
#include "vfs/pipes/splice.h"
#include "vfs/block/async_io.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

// Creates, links, renames and removes names, keeps extended attributes on a list in each inode,
// and turns inodes into export handles and back. Creation goes through ramstore_mknod for files
// and directories alike, and removal through ramstore_unlink; both adjust the directory's size by
// a fixed amount per name, while the memfs helpers do the work on the entries. Attribute calls
// first sort names by prefix: "system." goes to the generic handlers, while "security." and
// "trusted." reach the list, which the inode's ramstore lock guards. The operation tables at the
// end tie these functions, and those for pages and links, to each kind of inode.
constexpr char system_prefix[] = "system.";
constexpr char security_prefix[] = "security.";
constexpr char trusted_prefix[] = "trusted.";

bool has_prefix(const char* name, const char* prefix) { return !strncmp(name, prefix, strlen(prefix)); }

void dir_size_add(inode_record* dir, s64 delta) { inode_size_write(dir, inode_size_read(dir) + delta); }

// A name goes: a second name of a file gives its slot back, the directory shrinks.
void name_slot_release(inode_record* dir, inode_record* inode) {
    // The slot of the last name goes back in ramstore_evict, so only a name beyond it returns one
    // here: of two names, the first unlink frees a slot and the second does not. Directories are
    // left out because their link count also rises with subdirectories, not with extra names.
    if (inode->link_count > 1 && !mode_is_dir(inode->mode))
        ramstore_inode_slot_free(inode->sb);
    dir_size_add(dir, -s64(ramstore_dir_entry_size));
}

}  // namespace

// One attribute in a single block: this header, then the value bytes. The name is a separate
// allocation that xattr_free releases too.
struct ramstore_xattr {
    list_node link;
    char* name;
    u32 size;
    char value[];
};
static_assert(sizeof(ramstore_xattr) == 16);

// The inode gets its security attributes and inherited access lists before the entry points to it,
// so a failure only has to drop the inode. A result of -95 from the security hook counts as
// success, and err is then overwritten by the outcome of the access lists.
int ramstore_mknod(inode_record* dir, direntry* entry, u16 mode, u32 device) {
    inode_record* inode = ramstore_inode_new(dir->sb, dir, mode, device, ramstore_no_reserve);
    if (!inode)
        return -enospc;
    int err = sechook_new_inode_xattr(inode, dir, ramstore_security_xattrs_init, nullptr);
    if (!err || err == -95)
        err = memfs_acl_inherit(inode, dir);
    if (err) {
        inode_put(inode);
        return err;
    }
    dir_size_add(dir, ramstore_dir_entry_size);
    dir->change_time = dir->modify_time = wall_time_coarse();
    direntry_instantiate(entry, inode);
    direntry_hold(entry);
    return 0;
}

int ramstore_create(inode_record* dir, direntry* entry, u16 mode, void*) {
    return ramstore_mknod(dir, entry, u16((mode & ~inode_mode_type_mask) | inode_mode_regular), 0);
}

// A subdirectory adds a link to its parent, so the parent's count rises, but only once the
// creation has succeeded. ramstore_rmdir takes that link away again.
int ramstore_mkdir(inode_record* dir, direntry* entry, u16 mode) {
    int err = ramstore_mknod(dir, entry, u16((mode & ~inode_mode_type_mask) | inode_mode_directory), 0);
    if (!err)
        inode_link_inc(dir);
    return err;
}

int ramstore_link(direntry* old_entry, inode_record* dir, direntry* entry) {
    // Every name takes a slot, so hard links count against the inode limit too.
    if (int err = ramstore_inode_slot_reserve(old_entry->inode->sb))
        return err;
    dir_size_add(dir, ramstore_dir_entry_size);
    return memfs_link(old_entry, dir, entry);
}

// The slot is settled before memfs_unlink runs, because name_slot_release decides by the link
// count as it stands with this name still present.
int ramstore_unlink(inode_record* dir, direntry* entry) {
    name_slot_release(dir, entry->inode);
    return memfs_unlink(dir, entry);
}

int ramstore_rmdir(inode_record* dir, direntry* entry) {
    if (!memfs_dir_empty(entry))
        return -enotempty;
    // The removed directory loses one link here ahead of the common unlink path, and the parent
    // loses the one that ramstore_mkdir added.
    inode_link_dec(entry->inode);
    inode_link_dec(dir);
    return ramstore_unlink(dir, entry);
}

int ramstore_rename(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry) {
    if (new_entry->inode && !memfs_dir_empty(new_entry))
        return -enotempty;
    // A replaced name gives back what an unlink would; the rename itself cannot fail now.
    if (new_entry->inode)
        name_slot_release(new_dir, new_entry->inode);
    // For a rename within one directory these two changes cancel out, leaving only the shrinkage
    // from a replaced name.
    dir_size_add(old_dir, -s64(ramstore_dir_entry_size));
    dir_size_add(new_dir, ramstore_dir_entry_size);
    return memfs_rename(old_dir, old_entry, new_dir, new_entry);
}

// Extended attributes.

int ramstore_xattr_name_check(const char* name) {
    // The array size includes the terminator, so size minus one is the index of the first
    // character after the prefix: name[9] for "security.". A bare prefix is thus -einval, and a
    // name in another name space gets -95.
    if (has_prefix(name, security_prefix))
        return name[sizeof security_prefix - 1] ? 0 : -einval;
    if (has_prefix(name, trusted_prefix))
        return name[sizeof trusted_prefix - 1] ? 0 : -einval;
    return -95;
}

// Returns the attribute off any list and without a name; the caller must supply the name before
// xattr_free or a list walk sees it. The header size is added with an overflow check, so a huge
// size gives null rather than a small block.
ramstore_xattr* ramstore_xattr_alloc(const void* value, u32 size) {
    u32 total;
    if (__builtin_add_overflow(size, u32(sizeof(ramstore_xattr)), &total))
        return nullptr;
    auto* x = static_cast<ramstore_xattr*>(sized_alloc(total, alloc_kernel));
    if (!x)
        return nullptr;
    x->name = nullptr;
    x->size = size;
    if (size)
        memcpy(x->value, value, size);
    return x;
}

namespace {

// Joins a and the optional b in a new block: "security." and "abc" take 9 + 3 + 1 = 13 bytes.
char* name_copy(const char* a, const char* b) {
    u32 la = u32(strlen(a)), lb = b ? u32(strlen(b)) : 0;
    char* n = static_cast<char*>(sized_alloc(la + lb + 1, alloc_kernel));
    if (!n)
        return nullptr;
    memcpy(n, a, la);
    if (lb)
        memcpy(n + la, b, lb);
    n[la + lb] = '\0';
    return n;
}

void xattr_free(ramstore_xattr* x) {
    object_free(x->name);
    object_free(x);
}

}  // namespace

// Adds, replaces or removes an attribute; a null value means removal. Everything is allocated
// before the spinlock is taken and freed after it is dropped, so the lock covers just the search
// and the list change.
int ramstore_xattr_set(inode_record* inode, const char* name, const void* value, u32 size, int flags) {
    ramstore_inode* ri = ramstore_of(inode);
    ramstore_xattr* fresh = nullptr;
    if (value) {
        fresh = ramstore_xattr_alloc(value, size);
        if (!fresh)
            return -enomem;
        fresh->name = name_copy(name, nullptr);
        if (!fresh->name) {
            object_free(fresh);
            return -enomem;
        }
    }
    ramstore_xattr* old = nullptr;
    int err = 0;
    {
        spinlock_guard g(&ri->lock);
        list_for_each_entry(x, &ri->xattrs, ramstore_xattr, link) {
            if (!strcmp(x->name, name)) {
                old = x;
                break;
            }
        }
        if (old) {
            if (flags & 0x1) {
                err = -eexist;
                // The existing attribute stays on the list, so old is cleared to keep it from
                // being freed below.
                old = nullptr;
            } else if (fresh) {
                // The swap happens under the lock, so a reader finds either the old value or the
                // new one, and the attribute keeps its place in the list.
                list_replace(&old->link, &fresh->link);
            } else {
                list_del(&old->link);
            }
        } else if (flags & 0x2) {
            // Bit 0x2 demands an existing attribute. Without it, removing a name that is not there
            // returns 0.
            err = -61;
        } else if (fresh) {
            list_add_tail(&fresh->link, &ri->xattrs);
        }
    }
    if (old)
        xattr_free(old);
    if (err && fresh)
        xattr_free(fresh);
    return err;
}

// With a null buffer only the value's size is returned. A buffer that is too small gives -erange
// and nothing is copied.
long ramstore_xattr_get(direntry* entry, const char* name, void* buffer, u32 size) {
    if (has_prefix(name, system_prefix))
        return xattr_generic_get(entry, name, buffer, size);
    if (int err = ramstore_xattr_name_check(name))
        return err;
    ramstore_inode* ri = ramstore_of(entry->inode);
    spinlock_guard g(&ri->lock);
    list_for_each_entry(x, &ri->xattrs, ramstore_xattr, link) {
        if (strcmp(x->name, name))
            continue;
        if (buffer) {
            if (size < x->size)
                return -erange;
            memcpy(buffer, x->value, x->size);
        }
        return x->size;
    }
    return -61;
}

int ramstore_xattr_set_op(direntry* entry, const char* name, const void* value, u32 size, int flags) {
    if (has_prefix(name, system_prefix))
        return xattr_generic_set(entry, name, value, size, flags);
    if (int err = ramstore_xattr_name_check(name))
        return err;
    // Size 0 keeps an attribute with an empty value.
    if (size == 0)
        value = "";
    return ramstore_xattr_set(entry->inode, name, value, size, flags);
}

int ramstore_xattr_remove(direntry* entry, const char* name) {
    if (has_prefix(name, system_prefix))
        return xattr_generic_remove(entry, name);
    if (int err = ramstore_xattr_name_check(name))
        return err;
    // The null value asks for removal, and 0x2 turns a missing name into an error.
    return ramstore_xattr_set(entry->inode, name, nullptr, 0, 0x2);
}

// Writes the names back to back, each with its terminator, or only adds up the length when the
// buffer is null. "security.a" and "trusted.b" need 11 + 10 = 21 bytes; a caller without the
// capability is told 11, as hidden names are not counted either.
long ramstore_xattr_list(direntry* entry, char* buffer, u32 size) {
    bool trusted = capability_check(capability_sys_admin);
    ramstore_inode* ri = ramstore_of(entry->inode);
    u32 total = 0;
    spinlock_guard g(&ri->lock);
    list_for_each_entry(x, &ri->xattrs, ramstore_xattr, link) {
        if (!trusted && has_prefix(x->name, trusted_prefix))
            continue;
        u32 len = u32(strlen(x->name)) + 1;
        if (buffer) {
            if (total + len > size)
                return -erange;
            memcpy(buffer + total, x->name, len);
        }
        total += len;
    }
    // The access lists' names, when the inode has them.
    for (u32 type : {memfs_acl_access, memfs_acl_default}) {
        // The first call only asks for the length, so the space can be checked before the second
        // one writes the name.
        long n = memfs_acl_names(entry, nullptr, 0, nullptr, 0, type);
        if (n <= 0)
            continue;
        if (buffer) {
            if (total + u32(n) > size)
                return -erange;
            memfs_acl_names(entry, buffer + total, u32(n), nullptr, 0, type);
        }
        total += u32(n);
    }
    return total;
}

// Callback for the security hook during inode creation. The hook's names come without their
// prefix, which is added here. When memory runs out, the attributes already listed stay there, and
// ramstore_xattrs_free releases them with the inode.
int ramstore_security_xattrs_init(inode_record* inode, const xattr_init_entry* entries, void*) {
    ramstore_inode* ri = ramstore_of(inode);
    for (const xattr_init_entry* e = entries; e && e->name; ++e) {
        ramstore_xattr* x = ramstore_xattr_alloc(e->value, e->length);
        if (!x)
            return -enomem;
        x->name = name_copy(security_prefix, e->name);
        if (!x->name) {
            object_free(x);
            return -enomem;
        }
        spinlock_guard g(&ri->lock);
        list_add_tail(&x->link, &ri->xattrs);
    }
    return 0;
}

void ramstore_xattrs_free(inode_record* inode) {
    ramstore_inode* ri = ramstore_of(inode);
    while (!list_empty(&ri->xattrs)) {
        ramstore_xattr* x = list_entry(ri->xattrs.next, ramstore_xattr, link);
        list_del(&x->link);
        xattr_free(x);
    }
}

// Export handles: (generation, inode number, 0). An inode joins the inode hash, keyed by
// generation + number, the first time a handle is made for it.

namespace {
// Serializes the first hashing of an inode, so that two encoders at once do not insert it twice.
spinlock handle_hash_lock = SPINLOCK_INIT("ramstore_handle_hash");
}

// A handle takes three words. With less room the needed length is reported through length and 255
// is returned.
int ramstore_handle_encode(inode_record* inode, u32* handle, int* length, int) {
    if (*length < 3) {
        *length = 3;
        return 255;
    }
    // The unlocked test spares already hashed inodes the global lock; the test is repeated under
    // it because another encoder may have been faster.
    if (!inode->hash_back) {
        spinlock_guard g(&handle_hash_lock);
        if (!inode->hash_back)
            inode_hash_insert(inode, inode->generation + inode->number);
    }
    handle[0] = inode->generation;
    handle[1] = inode->number;
    handle[2] = 0;
    *length = 3;
    return 1;
}

// The hash key is a sum, so different inodes can share it: generation 5 with number 7 and
// generation 6 with number 6 both give 12. Hence both fields are compared one by one.
int ramstore_handle_match(inode_record* inode, void* data) {
    const u32* h = static_cast<const u32*>(data);
    return inode->number == h[1] && h[2] == 0 && inode->generation == h[0];
}

direntry* ramstore_handle_to_entry(superblock_record* sb, const u32* handle, int length, int) {
    if (length < 3)
        return nullptr;
    inode_record* inode =
        inode_lookup_cached(sb, handle[0] + handle[1], ramstore_handle_match, const_cast<u32*>(handle));
    if (!inode)
        return nullptr;
    direntry* e = direntry_find_alias(inode);
    // The inode reference from the lookup is needed only until the entry has been found.
    inode_put(inode);
    return e;
}

// A handle holds nothing about the parent directory, so the request is answered with -estale.
direntry* ramstore_get_parent(direntry*) { return err_ptr<direntry>(-estale); }

namespace {

struct ramstore_export_table {
    int (*encode)(inode_record* inode, u32* handle, int* length, int connectable);
    direntry* (*to_entry)(superblock_record* sb, const u32* handle, int length, int type);
    direntry* (*get_parent)(direntry* entry);
};
constexpr ramstore_export_table export_table = {
    .encode = ramstore_handle_encode,
    .to_entry = ramstore_handle_to_entry,
    .get_parent = ramstore_get_parent,
};

}  // namespace

extern const void* const ramstore_export_ops = &export_table;

const file_ops ramstore_file_ops = {
    .seek = seek_generic,
    .aio_read = ramstore_file_read,
    .aio_write = file_write_locked,
    .mmap = ramstore_mmap,
    .fsync = sync_nothing,
    .aio_fsync = file_aio_fsync,
    .splice_write = splice_page_cache_write,
    .splice_read = ramstore_splice_read,
};

// Shared by all the inode tables below, so attributes work alike on files, directories, special
// files and links.
#define RAMSTORE_XATTR_OPS                     \
    .set_xattr = ramstore_xattr_set_op,        \
    .get_xattr = ramstore_xattr_get,           \
    .list_xattr = ramstore_xattr_list,         \
    .remove_xattr = ramstore_xattr_remove

const inode_ops ramstore_file_inode_ops = {
    .setattr = ramstore_setattr,
    RAMSTORE_XATTR_OPS,
    .truncate_range = ramstore_truncate_range,
};

const inode_ops ramstore_dir_inode_ops = {
    .lookup = memfs_lookup,
    .create = ramstore_create,
    .link = ramstore_link,
    .unlink = ramstore_unlink,
    .symlink = ramstore_symlink,
    .mkdir = ramstore_mkdir,
    .rmdir = ramstore_rmdir,
    .mknod = ramstore_mknod,
    .rename = ramstore_rename,
    .setattr = ramstore_setattr,
    RAMSTORE_XATTR_OPS,
};

const inode_ops ramstore_special_inode_ops = {
    .setattr = ramstore_setattr,
    RAMSTORE_XATTR_OPS,
};

// There is no put_link here, since following a short link hands out no cookie.
const inode_ops ramstore_short_link_ops = {
    .follow_link = ramstore_short_link_follow,
    .read_link = ramstore_link_read,
    RAMSTORE_XATTR_OPS,
};

const inode_ops ramstore_page_link_ops = {
    .follow_link = ramstore_page_link_follow,
    .read_link = ramstore_link_read,
    .put_link = ramstore_link_put,
    RAMSTORE_XATTR_OPS,
};

}  // namespace kern
