// The shared attribute handlers and block-cache glue (see ext_xattr_handlers.h).
#include "extfs/shared/ext_xattr_handlers.h"

#include "base/lib/string.h"
#include "base/memory_security_hooks.h"
#include "core/identity/capability.h"
#include "core/kernel/reboot.h"
#include "extfs/shared/ext_acl.h"
#include "extfs/shared/metacache.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

// ext_xattr_ops_of casts the superblock's handler list back to its table, which holds only while
// the list is the first member.
static_assert(__builtin_offsetof(ext_xattr_table, handlers) == 0, "the superblock's list is the table's start");

// Valid only for an inode whose superblock uses the handler list of an ext_xattr_table; with
// another list the cast would read unrelated memory.
const ext_xattr_fs_ops* ext_xattr_ops_of(const inode_record* inode) {
    return reinterpret_cast<const ext_xattr_table*>(inode->sb->xattr_handlers)->ops;
}

bool ext_xattr_option(const inode_record* inode, u32 bit) {
    const ext_xattr_fs_ops* ops = ext_xattr_ops_of(inode);
    return ops->options(inode->sb) & bit;
}

namespace {

// Returns the length needed even when nothing is written, so a caller can ask for the size or
// notice that the name did not fit. "user." with the name "ab" needs 5 + 2 + 1 = 8 bytes; the
// stored name has no terminator, so one is added.
long prefixed_list(const char* prefix, char* buffer, u32 size, const char* name, u32 len) {
    u32 pl = u32(strlen(prefix)), need = pl + len + 1;
    if (buffer && size >= need) {
        memcpy(buffer, prefix, pl);
        memcpy(buffer + pl, name, len);
        buffer[pl + len] = 0;
    }
    return need;
}

bool user_enabled(direntry* d) { return ext_xattr_option(d->inode, ext_xattr_ops_of(d->inode)->user_option); }

// Returning 0 leaves the name out of both the list and its computed size when the volume's option
// is off.
long user_list(direntry* d, char* buffer, u32 size, const char* name, u32 len, u32) {
    return user_enabled(d) ? prefixed_list("user.", buffer, size, name, len) : 0;
}
// The empty name is refused before the option is looked at, so a bare prefix gives -einval even
// where user attributes are disabled.
long user_get(direntry* d, const char* name, void* buffer, u32 size, u32) {
    if (!*name)
        return -einval;
    if (!user_enabled(d))
        return -eopnotsupp;
    return ext_xattr_ops_of(d->inode)->value_get(d->inode, ext_xattr_index_user, name, buffer, size);
}
int user_set(direntry* d, const char* name, const void* value, u32 size, int flags, u32) {
    if (!*name)
        return -einval;
    if (!user_enabled(d))
        return -eopnotsupp;
    return ext_xattr_ops_of(d->inode)->value_set(d->inode, ext_xattr_index_user, name, value, size, flags);
}
// The trusted names' privilege is checked by the generic layer; listing hides them.
long trusted_list(direntry*, char* buffer, u32 size, const char* name, u32 len, u32) {
    return capability_check(capability_sys_admin) ? prefixed_list("trusted.", buffer, size, name, len) : 0;
}
long security_list(direntry*, char* buffer, u32 size, const char* name, u32 len, u32) {
    return prefixed_list("security.", buffer, size, name, len);
}
// The index arrives as an argument, so this function and indexed_set serve the trusted and
// security names alike.
long indexed_get(direntry* d, const char* name, void* buffer, u32 size, u32 index) {
    if (!*name)
        return -einval;
    return ext_xattr_ops_of(d->inode)->value_get(d->inode, u8(index), name, buffer, size);
}
int indexed_set(direntry* d, const char* name, const void* value, u32 size, int flags, u32 index) {
    if (!*name)
        return -einval;
    return ext_xattr_ops_of(d->inode)->value_set(d->inode, u8(index), name, value, size, flags);
}

// A null result makes ext_xattr_area_names pass over the entry without an error.
const xattr_handler* handler_of(u8 index) {
    switch (index) {
    case ext_xattr_index_user:
        return &ext_xattr_user_handler;
    case ext_xattr_index_acl_access:
        return &ext_acl_access_handler;
    case ext_xattr_index_acl_default:
        return &ext_acl_default_handler;
    case ext_xattr_index_trusted:
        return &ext_xattr_trusted_handler;
    case ext_xattr_index_security:
        return &ext_xattr_security_handler;
    default:
        return nullptr;  // kept on disk, not shown
    }
}

}  // namespace

const xattr_handler ext_xattr_user_handler = {"user.", ext_xattr_index_user, user_list, user_get, user_set};
const xattr_handler ext_xattr_trusted_handler = {"trusted.", ext_xattr_index_trusted, trusted_list, indexed_get,
                                                 indexed_set};
const xattr_handler ext_xattr_security_handler = {"security.", ext_xattr_index_security, security_list, indexed_get,
                                                  indexed_set};

namespace {

// The entries end at a null name, and a null array counts as empty. The first failure stops the
// loop; entries set before it are not undone here.
int security_init_cb(inode_record* inode, const xattr_init_entry* entries, void* h) {
    const ext_xattr_fs_ops* ops = ext_xattr_ops_of(inode);
    for (const xattr_init_entry* e = entries; e && e->name; ++e) {
        int err = ops->value_set_in_handle(h, inode, ext_xattr_index_security, e->name, e->value, e->length, 0);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

// The handle travels through the hook to security_init_cb, so the labels are set within the
// caller's handle.
int ext_xattr_security_init(void* h, inode_record* inode, inode_record* dir) {
    int err = sechook_new_inode_xattr(inode, dir, security_init_cb, h);
    return err == -eopnotsupp ? 0 : err;  // no security module: no labels
}

// `*used` is a running total that the caller initialises, so several areas can be listed into one
// buffer. It must not exceed `size` on entry when there is a buffer. A null buffer only adds up
// the lengths.
long ext_xattr_area_names(direntry* d, const ext_xattr_area& a, char* buffer, u32 size, u32* used) {
    for (u8* p = a.first; !ext_xattr_is_last(p); p = ext_xattr_next(p)) {
        e4_xattr_entry* e = ext_xattr_entry_at(p);
        const xattr_handler* hd = handler_of(e->name_index);
        if (!hd)
            continue;
        char* at = buffer ? buffer + *used : nullptr;
        u32 left = buffer ? size - *used : 0;
        long n = hd->list(d, at, left, e->name, e->name_len, hd->flags);
        if (n < 0)
            return n;
        // The test comes before the addition, so `size - *used` cannot wrap on the next turn. With
        // size 20 and 12 used, an 8-byte name still fits; one more leaves 0 and gives -erange.
        if (buffer && u32(n) > left)
            return -erange;
        *used += u32(n);
    }
    return 0;
}

// `values` must be the base that the entry's offsets count from. A null buffer asks for the length
// alone, and a buffer of exactly that length is enough.
long ext_xattr_value_copy(const e4_xattr_entry* e, const u8* values, void* buffer, u32 size) {
    if (!buffer)
        return e->value_size;
    if (size < e->value_size)
        return -erange;
    memcpy(buffer, values + e->value_offset, e->value_size);
    return e->value_size;
}

// The cache is built on first use, without a lock. A failed setup stores nothing, so the next call
// tries again.
metacache* ext_xattr_cache_get(ext_xattr_cache* c) {
    metacache* m = __atomic_load_n(&c->cache, __ATOMIC_ACQUIRE);
    if (m)
        return m;
    metacache* fresh = metacache_setup(c->name, 6);
    if (!fresh)
        return nullptr;
    metacache* expected = nullptr;
    // Of several callers building at once, one stores its cache. The others tear theirs down and
    // return the winner's, which the failed exchange has put in `expected`.
    if (!__atomic_compare_exchange_n(&c->cache, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        metacache_teardown(fresh);
        return expected;
    }
    return fresh;
}

// Entering a block is optional: a failure only means it will not be found for sharing. The key is
// the header's hash, so the block must be rehashed before this call.
void ext_xattr_cache_add(ext_xattr_cache* c, block_buffer* b) {
    metacache* m = ext_xattr_cache_get(c);
    if (!m)
        return;
    metacache_slot* s = metacache_slot_new(m, alloc_kernel);
    if (!s)
        return;
    auto* hdr = static_cast<const e4_xattr_block_header*>(buffer_address(b));
    // A slot that was not entered is discarded; one that was entered stays in the cache and only
    // this function's hold is dropped.
    if (metacache_slot_add(s, b->device, b->block_number, hdr->hash))
        metacache_slot_discard(s);
    else
        metacache_slot_unhold(s);
}

// The exchange hands the pointer to one caller, so repeated calls tear the cache down once. A
// later ext_xattr_cache_get would build a new one.
void ext_xattr_cache_exit(ext_xattr_cache* c) {
    metacache* m = __atomic_exchange_n(&c->cache, nullptr, __ATOMIC_ACQ_REL);
    if (m)
        metacache_teardown(m);
}

namespace {

int release_at_shutdown(notify_block* b, unsigned long, void*) {
    // The notifier is embedded in the cache record, so stepping back by its offset gives the
    // record.
    auto* c = reinterpret_cast<ext_xattr_cache*>(reinterpret_cast<u8*>(b) - __builtin_offsetof(ext_xattr_cache, shutdown));
    ext_xattr_cache_exit(c);
    return notify_done;
}

}  // namespace

// The notifier list is given an address inside `c`, so the record must stay in place while
// registered.
int ext_xattr_cache_release_at_shutdown(ext_xattr_cache* c) {
    if (c->shutdown.callback)
        return 0;  // registered once
    c->shutdown = {.callback = release_at_shutdown, .next = nullptr, .priority = -1000};
    return reboot_notifier_add(&c->shutdown);
}

// Finds a block on the device with the same contents as `copy`, whose header hash must be current.
// On success the buffer and `*slot` are both left for the caller to release, and the block's
// reference count is not raised here. Null means no match, no cache or a hash of 0.
block_buffer* ext_xattr_shared_find(ext_xattr_cache* c, block_device_record* device, const u8* copy, u32 block_size,
                                    u32 share_max, block_buffer* (*read)(inode_record*, u64), inode_record* inode,
                                    metacache_slot** slot) {
    metacache* m = ext_xattr_cache_get(c);
    u32 hash = reinterpret_cast<const e4_xattr_block_header*>(copy)->hash;
    if (!m || !hash)
        return nullptr;
    metacache_slot* s = metacache_key_first(m, device, hash);
    while (s) {
        if (is_err(s)) {
            s = metacache_key_first(m, device, hash);  // it went while we waited: again
            continue;
        }
        // An unreadable candidate is passed over like a mismatch, and the search goes on.
        block_buffer* b = read(inode, s->block);
        if (b) {
            auto* d = static_cast<const u8*>(buffer_address(b));
            // A cached block may have changed since it was entered: checked again.
            if (!ext_xattr_block_check(d, block_size) &&
                reinterpret_cast<const e4_xattr_block_header*>(d)->refcount < share_max &&
                ext_xattr_blocks_equal(d, copy)) {
                *slot = s;
                return b;
            }
            buffer_release(b);
        }
        s = metacache_key_next(s, device, hash);
    }
    return nullptr;
}

}  // namespace kern
