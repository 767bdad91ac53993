#pragma once
// The attribute handlers both journalled formats share: the user, trusted, security and
// access-list names, the listing of an area's prefixed names, and the glue of the attribute
// block cache. A file system lends its routines and option bits through an ext_xattr_fs_ops
// table that sits beside its handler table, so a handler finds them from the superblock.
#include "base/types.h"
#include "extfs/shared/ext_xattr_area.h"
#include "sched/waits/notifier.h"

namespace kern {

struct block_buffer;
struct block_device_record;
struct direntry;
struct inode_record;
struct metacache;
struct metacache_slot;
struct pacl_record;
struct superblock_record;
struct xattr_handler;

constexpr u8 ext_xattr_index_user = 1;
constexpr u8 ext_xattr_index_acl_access = 2;
constexpr u8 ext_xattr_index_acl_default = 3;
constexpr u8 ext_xattr_index_trusted = 4;
constexpr u8 ext_xattr_index_security = 6;
constexpr u32 ext_acl_type_access = 0x8000;
constexpr u32 ext_acl_type_default = 0x4000;
constexpr u32 ext_xattr_name_max = 255;

struct ext_xattr_fs_ops {
    u32 (*options)(superblock_record* sb);  // the mount option word
    u32 user_option;                         // its bit for user names
    u32 acl_option;                          // its bit for access lists
    long (*value_get)(inode_record* inode, u8 index, const char* name, void* buffer, u32 size);
    int (*value_set)(inode_record* inode, u8 index, const char* name, const void* value, u32 size, int flags);
    // The same inside the caller's transaction (`h` is the file system's handle).
    int (*value_set_in_handle)(void* h, inode_record* inode, u8 index, const char* name, const void* value, u32 size,
                               int flags);
    int (*inode_dirty)(void* h, inode_record* inode);
    // ext_acl_set in a transaction of its own, retried while space may come back.
    int (*acl_transact)(inode_record* inode, u32 type, pacl_record* acl);
};

// What a superblock's handler list points at: the handlers, null-ended, then the routines.
struct ext_xattr_table {
    const xattr_handler* handlers[6];
    const ext_xattr_fs_ops* ops;
};

extern const xattr_handler ext_xattr_user_handler;
extern const xattr_handler ext_xattr_trusted_handler;
extern const xattr_handler ext_xattr_security_handler;
extern const xattr_handler ext_acl_access_handler;
extern const xattr_handler ext_acl_default_handler;

// The routines of the file system holding the inode (its superblock lists an ext_xattr_table).
const ext_xattr_fs_ops* ext_xattr_ops_of(const inode_record* inode);
bool ext_xattr_option(const inode_record* inode, u32 bit);

// A new inode's security labels, set in the transaction `h` (none without a security module).
int ext_xattr_security_init(void* h, inode_record* inode, inode_record* dir);

// Appends the prefixed names of the checked area's entries that their handlers show, at
// buffer + *used (a null buffer only counts): 0, -34 when they do not fit.
long ext_xattr_area_names(direntry* d, const ext_xattr_area& a, char* buffer, u32 size, u32* used);
// An entry's value copied out (only its size without a buffer), or -34.
long ext_xattr_value_copy(const e4_xattr_entry* e, const u8* values, void* buffer, u32 size);

// The attribute block cache of one format, made on first use and dropped at shutdown.
struct ext_xattr_cache {
    const char* name;
    metacache* cache;  // atomic
    notify_block shutdown;
};
metacache* ext_xattr_cache_get(ext_xattr_cache* c);
// The block (a checked attribute block) entered under its hash.
void ext_xattr_cache_add(ext_xattr_cache* c, block_buffer* b);
void ext_xattr_cache_exit(ext_xattr_cache* c);
// The cache released when the machine restarts, halts or powers off (after the file systems
// were synced and the disks flushed: it runs last).
int ext_xattr_cache_release_at_shutdown(ext_xattr_cache* c);

// A cached block equal to `copy` with room for another holder, read with its slot held, or
// null. `read` reads (and reports) a cached block number, null when it cannot.
block_buffer* ext_xattr_shared_find(ext_xattr_cache* c, block_device_record* device, const u8* copy, u32 block_size,
                                    u32 share_max, block_buffer* (*read)(inode_record*, u64), inode_record* inode,
                                    metacache_slot** slot);

}  // namespace kern
