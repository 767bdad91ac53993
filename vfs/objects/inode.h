#pragma once
// The inode record and the inode cache: one record per file the system has looked up, found by
// (superblock, number) through one hash table, created locked ("new") and published, counted,
// kept on its superblock's unused list when idle and evicted when dropped.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/time/timekeeping.h"
#include "memory/cache/page_cache.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct block_device_record;
struct superblock_record;
struct direntry;
struct inode_record;
struct file_ops;
struct attr_change_request;
struct kernel_stat_record;
struct mount_record;
struct bit_wait_entry;

constexpr u16 inode_mode_type_mask = 0xf000;
constexpr u16 inode_mode_fifo = 0x1000;
constexpr u16 inode_mode_char_device = 0x2000;
constexpr u16 inode_mode_directory = 0x4000;
constexpr u16 inode_mode_block_device = 0x6000;
constexpr u16 inode_mode_regular = 0x8000;
constexpr u16 inode_mode_link = 0xa000;
constexpr u16 inode_mode_socket = 0xc000;
constexpr u16 mode_set_uid = 0x800;
constexpr u16 mode_set_gid = 0x400;
constexpr u16 mode_group_exec = 0x8;

inline bool mode_is_dir(u16 m) { return (m & inode_mode_type_mask) == inode_mode_directory; }
inline bool mode_is_regular(u16 m) { return (m & inode_mode_type_mask) == inode_mode_regular; }
inline bool mode_is_link(u16 m) { return (m & inode_mode_type_mask) == inode_mode_link; }
// Character and block devices, FIFOs and sockets: their writers take no mount write access.
inline bool mode_is_special(u16 m) {
    u16 t = m & inode_mode_type_mask;
    return t == inode_mode_char_device || t == inode_mode_block_device || t == inode_mode_fifo ||
           t == inode_mode_socket;
}

// State-word bits.
constexpr u32 inode_dirty_sync = 0x1;
constexpr u32 inode_dirty_datasync = 0x2;
constexpr u32 inode_dirty_pages = 0x4;
constexpr u32 inode_dirty_all = 0x7;
constexpr u32 inode_state_new = 0x8;
constexpr u32 inode_state_will_free = 0x10;
constexpr u32 inode_state_freeing = 0x20;
constexpr u32 inode_state_clear = 0x40;
constexpr u32 inode_state_writeback = 0x80;
constexpr u32 inode_state_referenced = 0x100;
constexpr u32 inode_state_new_bit = 3;

// Inode flags.
constexpr u32 inode_flag_sync = 0x1;
constexpr u32 inode_flag_no_atime = 0x2;
constexpr u32 inode_flag_append = 0x4;
constexpr u32 inode_flag_immutable = 0x8;
constexpr u32 inode_flag_dir_sync = 0x40;
constexpr u32 inode_flag_no_cmtime = 0x80;
constexpr u32 inode_flag_swap_file = 0x100;
constexpr u32 inode_flag_automount = 0x800;
constexpr u32 inode_flag_no_setid_check = 0x1000;

struct inode_ops {
    direntry* (*lookup)(inode_record* dir, direntry* entry, void* lookup_state);
    void* (*follow_link)(direntry* entry, void* lookup_state);
    int (*permission)(inode_record* inode, int mask);
    void* (*get_access_list)(inode_record* inode, int type);
    int (*read_link)(direntry* entry, char* user_buffer, int length);
    void (*put_link)(direntry* entry, void* lookup_state, void* cookie);
    int (*create)(inode_record* dir, direntry* entry, u16 mode, void* lookup_state);
    int (*link)(direntry* old_entry, inode_record* dir, direntry* entry);
    int (*unlink)(inode_record* dir, direntry* entry);
    int (*symlink)(inode_record* dir, direntry* entry, const char* target);
    int (*mkdir)(inode_record* dir, direntry* entry, u16 mode);
    int (*rmdir)(inode_record* dir, direntry* entry);
    int (*mknod)(inode_record* dir, direntry* entry, u16 mode, u32 device);
    int (*rename)(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);
    void (*truncate)(inode_record* inode);
    int (*setattr)(direntry* entry, attr_change_request* request);
    int (*getattr)(mount_record* mount, direntry* entry, kernel_stat_record* stat);
    int (*set_xattr)(direntry* entry, const char* name, const void* value, u32 size, int flags);
    long (*get_xattr)(direntry* entry, const char* name, void* value, u32 size);
    long (*list_xattr)(direntry* entry, char* list, u32 size);
    int (*remove_xattr)(direntry* entry, const char* name);
    void (*truncate_range)(inode_record* inode, s64 start, s64 end);
    int (*extent_map)(inode_record* inode, void* info, u64 start, u64 length);
};

struct inode_record {
    u16 mode;
    u16 op_flags;
    u32 owner;
    u32 group;
    u32 flags;
    void* access_list;
    void* default_access_list;
    const inode_ops* ops;
    superblock_record* sb;
    file_mapping_record* mapping;
    void* security;
    u32 number;
    u32 link_count;
    u32 device_number;
    time_spec access_time, modify_time, change_time;
    spinlock lock;
    u16 bytes_in_last_block;
    u64 blocks;
    s64 size;
    u32 size_seq;
    u32 state;
    sleeping_mutex mutex;
    u32 dirtied_time;
    inode_record* hash_next;
    inode_record** hash_back;  // null: unhashed
    list_node writeback_link;
    list_node unused_link;
    list_node sb_link;
    union {
        list_node aliases;
        rcu_callback_head rcu;  // once the inode is being freed
    };
    s32 use_count;  // atomic
    u8 block_bits;
    u64 version;
    s32 direct_io_count;
    s32 writers;
    const file_ops* default_file_ops;
    void* file_locks;
    file_mapping_record data;
    list_node device_link;
    block_device_record* block_device;
    void* special;
    u32 generation;
    u32 notify_mask;
    list_node notify_marks;
    void* private_data;
};

inline void* access_list_not_cached() { return reinterpret_cast<void*>(uptr(-1)); }

inline s64 inode_size_read(const inode_record* inode) {
    for (;;) {
        u32 s = __atomic_load_n(&inode->size_seq, __ATOMIC_ACQUIRE);
        if (s & 1)
            continue;
        s64 v = __atomic_load_n(&inode->size, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&inode->size_seq, __ATOMIC_RELAXED) == s)
            return v;
    }
}
inline void inode_size_write(inode_record* inode, s64 size) {
    __atomic_fetch_add(&inode->size_seq, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&inode->size, size, __ATOMIC_RELAXED);
    __atomic_fetch_add(&inode->size_seq, 1, __ATOMIC_RELEASE);
}

// Write-back (least form until the flusher exists): marks the state and, for metadata bits, asks
// the superblock's dirty-inode routine; 0..7 bits as in the state word.
void inode_mark_dirty(inode_record* inode, u32 bits);
// Writes the inode's pages and the inode itself synchronously; 0 or the first error.
int inode_write_now(inode_record* inode, int sync);
// After a write of count bytes at pos: syncs them when the file asks for data sync (status
// 0x1000) or the inode or its superblock is synchronous; 0 or the error.
struct open_file;
int file_write_sync_if_needed(open_file* file, s64 pos, u32 count);

extern spinlock_line inode_sb_list_lock;

// One-time and per-allocation set-up. Inodes embedded in another record (block devices,
// file-system records, tests) call both; sb may be null for an inode of no file system.
void inode_init_once_fields(inode_record* inode);
int inode_init_fields(superblock_record* sb, inode_record* inode);

// Creation and lookup.
inode_record* inode_alloc(superblock_record* sb);
inode_record* inode_new_pseudo(superblock_record* sb);
inode_record* inode_new(superblock_record* sb);
inode_record* inode_get_locked(superblock_record* sb, u32 number);
using inode_test_fn = int (*)(inode_record* inode, void* data);
using inode_set_fn = int (*)(inode_record* inode, void* data);
inode_record* inode_get_locked_by_test(superblock_record* sb, u32 hash, inode_test_fn test, inode_set_fn set,
                                       void* data);
inode_record* inode_lookup_number(superblock_record* sb, u32 number);
inode_record* inode_lookup_cached(superblock_record* sb, u32 hash, inode_test_fn test, void* data);
inode_record* inode_lookup_cached_nowait(superblock_record* sb, u32 hash, inode_test_fn test, void* data);
int inode_insert_locked(inode_record* inode);
int inode_insert_locked_by_test(inode_record* inode, u32 hash, inode_test_fn test, void* data);
void inode_hash_insert(inode_record* inode, u32 hash);
void inode_hash_remove(inode_record* inode);
void inode_new_unlock(inode_record* inode);
u32 inode_number_unique(superblock_record* sb, u32 highest_reserved);
u32 inode_number_next();

// References.
void inode_hold(inode_record* inode);
void inode_count_raise(inode_record* inode);
inode_record* inode_grab(inode_record* inode);
void inode_put(inode_record* inode);

// Eviction and shrinking.
void inode_evict_all(superblock_record* sb);
int inode_invalidate_all(superblock_record* sb, bool also_dirty);
void inode_prune(superblock_record* sb, int count);
void inode_clear_for_evict(inode_record* inode);
int inode_delete_always(inode_record* inode);
u32 inode_count_total();
u32 inode_count_unused();
u32 inode_count_dirty();

// Waiting for an inode's state to change sleeps on the state word's bit queue; a test may set
// this hook (host threads cannot enter the scheduler): it is called with every lock released
// instead of sleeping, and the wait then looks again.
extern void (*inode_wait_hook)();

// 0, or -27 when the size is beyond the task's file-size limit (with signal 25) or the
// superblock's maximum; -26 when a swap file would not grow.
int inode_new_size_check(inode_record* inode, s64 size);

// Attributes (links, owners, special files, times).
void inode_link_inc(inode_record* inode);
void inode_link_dec(inode_record* inode);
void inode_link_clear(inode_record* inode);
void inode_link_set(inode_record* inode, u32 count);
void inode_owner_init(inode_record* inode, const inode_record* dir, u16 mode);
bool inode_owner_or_privileged(const inode_record* inode);
void inode_special_init(inode_record* inode, u16 mode, u32 device);
int inode_sync_required(const inode_record* inode);
u32 inode_block_map(inode_record* inode, u32 block);
// Now, cut to the superblock's time granularity.
time_spec inode_time_now(const inode_record* inode);
time_spec time_truncate(time_spec t, u32 granularity);

// Access-time update after a read (mount and superblock switches, the relative-time rule), and
// the modify and change times after a write; a refused write access skips the update.
struct path_pair;
struct open_file;
void access_time_touch(const path_pair* path);
void file_times_update(open_file* file);

// Operation tables whose every slot is empty.
extern const inode_ops inode_ops_empty;
extern const file_ops file_ops_empty;

// Device file operations that special inodes get (their owners fill them in).
extern const file_ops* char_device_file_ops;
extern const file_ops* block_device_file_ops;
extern const file_ops* fifo_file_ops;
extern const file_ops* socket_file_ops;

}  // namespace kern
