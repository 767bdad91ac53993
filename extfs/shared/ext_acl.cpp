// Access-control lists stored as attributes (see ext_acl.h).
#include "extfs/shared/ext_acl.h"

#include "base/lib/string.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

// Converts access-control lists between the volume's bytes and pacl_record, and keeps the result
// in two slots on the inode. Reads go through ext_acl_get, which answers from the slot or fetches
// the attribute, decodes it and fills the slot; writes end in ext_acl_set, which encodes the list,
// stores it within the caller's transaction and then refreshes the slot. The attribute handlers
// and the mode update start from outside a transaction and enter through the file system's
// acl_transact, while creation passes its own handle. The inode's spinlock guards the slots, and
// each slot owns one reference to its list.
constexpr u32 disk_version = 1;

// Bytes are placed one at a time, low byte first, so the stored form does not depend on the host's
// byte order or on alignment: 0x0102 becomes 02 01.
void put16(u8* p, u16 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i)
        p[i] = u8(v >> (8 * i));
}
u16 le16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 le32(const u8* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

bool acl_enabled(inode_record* inode) { return ext_xattr_option(inode, ext_xattr_ops_of(inode)->acl_option); }
// Any type other than access selects the default slot, so callers must have settled the type
// beforehand.
void** slot_of(inode_record* inode, u32 type) {
    return type == ext_acl_type_access ? &inode->access_list : &inode->default_access_list;
}
u8 index_of(u32 type) {
    return type == ext_acl_type_access ? ext_xattr_index_acl_access : ext_xattr_index_acl_default;
}

// Takes a reference of its own for the slot; the caller keeps the one it came with. A null list is
// cached too, and means the inode is known to have none.
void cache_set(inode_record* inode, u32 type, pacl_record* acl) {
    pacl_seal(acl);
    void* old;
    {
        spinlock_guard g(&inode->lock);
        old = *slot_of(inode, type);
        *slot_of(inode, type) = pacl_hold(acl);
    }
    // The not-cached marker is no list and holds no reference, so it must not be released. The
    // release comes after the lock is dropped.
    if (old != access_list_not_cached())
        pacl_release(old);
}

}  // namespace

// Up to four entries are taken as short ones, and each further one as a named entry of 8 bytes.
// Five entries give 4 + 4 * 4 + 8 = 28, which is 8 * 5 - 12.
u32 ext_acl_disk_size(u32 count) { return count <= 4 ? 4 + 4 * count : 8 * count - 12; }

pacl_record* ext_acl_from_disk(const void* value, u32 size) {
    const u8* p = static_cast<const u8*>(value);
    if (!value)
        return nullptr;
    if (size < 4 || le32(p) != disk_version)
        return err_ptr<pacl_record>(-einval);
    // The count is inferred from the size alone, inverting ext_acl_disk_size: 12 bytes give 2
    // entries, 28 give (28 - 20) / 8 + 4 = 5. The loop below then checks that the tags really add
    // up to that size.
    u32 count;
    if (size < 20 && (size - 4) % 4 == 0)
        count = (size - 4) / 4;
    else if (size >= 20 && size % 8 == 4)
        count = (size - 20) / 8 + 4;
    else
        return err_ptr<pacl_record>(-einval);
    if (!count)
        return nullptr;
    pacl_record* acl = pacl_record_alloc(count, alloc_may_sleep | alloc_may_io);
    if (!acl)
        return err_ptr<pacl_record>(-enomem);
    u32 at = 4;
    for (u32 i = 0; i < count; ++i) {
        pacl_entry& e = acl->entries[i];
        // The tag and permissions must lie inside the value before they are read; a named entry is
        // checked again for its id.
        if (at + 4 > size)
            goto bad;
        e.tag = le16(p + at);
        e.perm = le16(p + at + 2);
        switch (e.tag) {
        case pacl_user_obj:
        case pacl_group_obj:
        case pacl_mask:
        case pacl_other:
            e.id = pacl_undefined_id;
            at += 4;
            break;
        case pacl_user:
        case pacl_group:
            if (at + 8 > size)
                goto bad;
            e.id = le32(p + at + 4);
            at += 8;
            break;
        default:
            goto bad;
        }
    }
    // Bytes left over mean the tags disagree with the inferred count, so the value is refused as
    // malformed.
    if (at == size)
        return acl;
bad:
    pacl_release(acl);
    return err_ptr<pacl_record>(-einval);
}

int ext_acl_to_disk(const pacl_record* acl, void* buffer, u32 size) {
    u32 need = 4;
    for (u32 i = 0; i < acl->count; ++i)
        need += (acl->entries[i].tag == pacl_user || acl->entries[i].tag == pacl_group) ? 8 : 4;
    // A size query returns before any tag is judged; an unknown tag is counted as 4 bytes here and
    // refused only by the writing pass.
    if (!buffer)
        return int(need);
    if (size < need)
        return -erange;
    u8* p = static_cast<u8*>(buffer);
    put32(p, disk_version);
    u32 at = 4;
    for (u32 i = 0; i < acl->count; ++i) {
        const pacl_entry& e = acl->entries[i];
        put16(p + at, e.tag);
        put16(p + at + 2, e.perm);
        switch (e.tag) {
        case pacl_user:
        case pacl_group:
            put32(p + at + 4, e.id);
            at += 8;
            break;
        case pacl_user_obj:
        case pacl_group_obj:
        case pacl_mask:
        case pacl_other:
            at += 4;
            break;
        default:
            return -einval;
        }
    }
    return int(need);
}

pacl_record* ext_acl_get(inode_record* inode, u32 type) {
    if (!acl_enabled(inode))
        return nullptr;
    {
        spinlock_guard g(&inode->lock);
        void* cached = *slot_of(inode, type);
        // Null counts as cached and ends the lookup here. The reference is taken under the lock,
        // so a concurrent cache_set cannot drop the slot's reference in between.
        if (cached != access_list_not_cached())
            return static_cast<pacl_record*>(pacl_hold(cached));
    }
    const ext_xattr_fs_ops* ops = ext_xattr_ops_of(inode);
    u8 index = index_of(type);
    // The first call only asks for the size; the second reads into a buffer of that size and can
    // still fail or find nothing, so n is judged again afterwards.
    long n = ops->value_get(inode, index, "", nullptr, 0);
    pacl_record* acl = nullptr;
    if (n > 0) {
        void* value = sized_alloc(u32(n), alloc_kernel);
        if (!value)
            return err_ptr<pacl_record>(-enomem);
        n = ops->value_get(inode, index, "", value, u32(n));
        acl = n > 0 ? ext_acl_from_disk(value, u32(n)) : nullptr;
        object_free(value);
    }
    // A missing attribute, an unsupported one and an empty value all mean no list, and that answer
    // is cached as null. Other errors return without touching the slot, so a later call tries
    // again.
    if (n == -enodata || n == -enosys || n == 0)
        acl = nullptr;
    else if (n < 0)
        return err_ptr<pacl_record>(n);
    if (is_err(acl))
        return acl;
    cache_set(inode, type, acl);
    return acl;
}

// The caller's reference to the list is only borrowed: clearing the local pointer below does not
// release it.
int ext_acl_set(void* h, inode_record* inode, u32 type, pacl_record* acl) {
    const ext_xattr_fs_ops* ops = ext_xattr_ops_of(inode);
    if (mode_is_link(inode->mode))
        return -eopnotsupp;
    if (type == ext_acl_type_default) {
        // Only directories have a default list; removing one from anything else succeeds with
        // nothing to do.
        if (!mode_is_dir(inode->mode))
            return acl ? -eacces : 0;
    } else if (type == ext_acl_type_access) {
        if (acl) {
            u16 mode = inode->mode;
            int r = pacl_mode_equivalent(acl, &mode);
            if (r < 0)
                return r;
            inode->mode = mode;
            inode->change_time = inode_time_now(inode);
            ops->inode_dirty(h, inode);
            // Zero means the mode bits express the whole list, so the attribute is removed instead
            // of stored. A positive result keeps the list, with the mode already brought in line.
            if (r == 0)
                acl = nullptr;
        }
    } else {
        return -einval;
    }
    void* value = nullptr;
    int size = 0;
    if (acl) {
        size = ext_acl_to_disk(acl, nullptr, 0);
        value = sized_alloc(u32(size), alloc_kernel);
        if (!value)
            return -enomem;
        size = ext_acl_to_disk(acl, value, u32(size));
        if (size < 0) {
            object_free(value);
            return size;
        }
    }
    int err = ops->value_set_in_handle(h, inode, index_of(type), "", value, u32(size), 0);
    object_free(value);
    // The slot changes only once the attribute is stored, so a failed write leaves the earlier
    // cached list in place.
    if (!err)
        cache_set(inode, type, acl);
    return err;
}

void* ext_acl_list_get(inode_record* inode, int type) { return ext_acl_get(inode, u32(type)); }

namespace {

long acl_list(direntry* d, char* buffer, u32 size, const char*, u32, u32 type) {
    if (!acl_enabled(d->inode))
        return 0;
    const char* n = type == ext_acl_type_access ? "system.posix_acl_access" : "system.posix_acl_default";
    u32 need = u32(strlen(n)) + 1;
    // The length, terminating zero included, is returned even when nothing is copied: 24 for the
    // access name, 25 for the default one.
    if (buffer && size >= need)
        memcpy(buffer, n, need);
    return need;
}

long acl_get(direntry* d, const char* name, void* buffer, u32 size, u32 type) {
    if (*name)
        return -einval;
    if (!acl_enabled(d->inode))
        return -eopnotsupp;
    pacl_record* acl = ext_acl_get(d->inode, type);
    if (is_err(acl))
        return ptr_err(acl);
    if (!acl)
        return -enodata;
    long r = pacl_wire_encode(acl, buffer, size);
    pacl_release(acl);
    return r;
}

int acl_store(direntry* d, const char* name, const void* value, u32 size, int, u32 type) {
    inode_record* inode = d->inode;
    if (*name)
        return -einval;
    if (!acl_enabled(inode))
        return -eopnotsupp;
    if (!inode_owner_or_privileged(inode))
        return -eperm;
    // Stays null when no value is given, which makes the call a removal.
    pacl_record* acl = nullptr;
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
    int err = ext_xattr_ops_of(inode)->acl_transact(inode, type, acl);
    pacl_release(acl);
    return err;
}

}  // namespace

const xattr_handler ext_acl_access_handler = {"system.posix_acl_access", ext_acl_type_access, acl_list, acl_get,
                                              acl_store};
const xattr_handler ext_acl_default_handler = {"system.posix_acl_default", ext_acl_type_default, acl_list, acl_get,
                                               acl_store};

int ext_acl_init(void* h, inode_record* inode, inode_record* dir) {
    if (mode_is_link(inode->mode))
        return 0;
    // A new inode has no lists until it is given some here.
    inode->access_list = inode->default_access_list = nullptr;
    pacl_record* def = nullptr;
    if (acl_enabled(inode)) {
        def = ext_acl_get(dir, ext_acl_type_default);
        if (is_err(def))
            return int(ptr_err(def));
    }
    // Without a default list the umask cuts the mode, 0666 under 022 becoming 0644; with one, the
    // umask is not applied here.
    if (!def) {
        inode->mode = u16(inode->mode & ~current_umask_get());
        return 0;
    }
    int err = 0;
    if (mode_is_dir(inode->mode))
        err = ext_acl_set(h, inode, ext_acl_type_default, def);
    if (!err) {
        u16 mode = inode->mode;
        // pacl_inherit works through a pointer it may change, so it gets its own reference; def
        // and acl are released separately.
        pacl_record* acl = static_cast<pacl_record*>(pacl_hold(def));
        int r = pacl_inherit(&acl, alloc_kernel, &mode);
        if (r < 0) {
            err = r;
        } else {
            inode->mode = mode;
            // Only a result of 1 needs an access list stored; otherwise the new mode is enough.
            if (r == 1)
                err = ext_acl_set(h, inode, ext_acl_type_access, acl);
        }
        pacl_release(acl);
    }
    pacl_release(def);
    return err;
}

// The new mode must already be in inode->mode, since the list is adjusted to it. An inode without
// an access list needs no change.
int ext_acl_mode_apply(inode_record* inode) {
    if (mode_is_link(inode->mode))
        return -eopnotsupp;
    if (!acl_enabled(inode))
        return 0;
    pacl_record* acl = ext_acl_get(inode, ext_acl_type_access);
    if (is_err(acl) || !acl)
        return is_err(acl) ? int(ptr_err(acl)) : 0;
    int err = pacl_mode_apply(&acl, alloc_kernel, inode->mode);
    if (err)
        return err;
    err = ext_xattr_ops_of(inode)->acl_transact(inode, ext_acl_type_access, acl);
    pacl_release(acl);
    return err;
}

}  // namespace kern
