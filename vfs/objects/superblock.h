#pragma once
// Superblocks: one record per file-system instance, its passive and active references, the
// standard mount routines (per block device, without a device, single instance, keyed), the
// anonymous device numbers, shutdown, the cache shrinker; and the operations on live
// superblocks: freeze, thaw, remount, iteration and lookups by device.
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "memory/cache/shrinker.h"
#include "sched/waits/mutex.h"
#include "sched/waits/rwsem.h"
#include "sched/waits/wait.h"

namespace kern {

struct fs_type_record;
struct direntry;
struct direntry_ops;
struct inode_record;
struct block_device_record;
struct kernel_stat_record;
struct text_iterator;
struct superblock_record;
struct backing_device_record;

// Superblock flags.
constexpr u32 sb_read_only = 0x1;
constexpr u32 sb_synchronous = 0x10;
constexpr u32 sb_mandatory_locks = 0x40;
constexpr u32 sb_dir_sync = 0x80;
constexpr u32 sb_no_atime = 0x400;
constexpr u32 sb_no_dir_atime = 0x800;
constexpr u32 sb_silent = 0x8000;
constexpr u32 sb_posix_acl = 0x10000;
constexpr u32 sb_version_inodes = 0x800000;
constexpr u32 sb_no_setid_checks = 0x10000000;
constexpr u32 sb_born = 0x20000000;
constexpr u32 sb_active = 0x40000000;
constexpr u32 sb_no_user_mount = 0x80000000;
constexpr u32 sb_remount_changeable = 0x800051;

constexpr u32 open_mode_read = 0x1;
constexpr u32 open_mode_write = 0x2;
constexpr u32 open_mode_exclusive = 0x80;

struct superblock_ops {
    inode_record* (*alloc_inode)(superblock_record* sb);
    void (*destroy_inode)(inode_record* inode);
    void (*dirty_inode)(inode_record* inode, u32 bits);
    int (*write_inode)(inode_record* inode, int sync);
    int (*drop_inode)(inode_record* inode);
    void (*evict_inode)(inode_record* inode);
    void (*put_super)(superblock_record* sb);
    void (*write_super)(superblock_record* sb);
    int (*sync_fs)(superblock_record* sb, int wait);
    int (*freeze_fs)(superblock_record* sb);
    int (*unfreeze_fs)(superblock_record* sb);
    int (*statfs)(direntry* entry, void* stats);
    int (*remount_fs)(superblock_record* sb, u32* flags, char* data);
    void (*umount_begin)(superblock_record* sb);
    int (*show_options)(text_iterator* it, direntry* root);
    int (*show_devname)(text_iterator* it, direntry* root);
    int (*show_path)(text_iterator* it, direntry* root);
    int (*show_stats)(text_iterator* it, direntry* root);
    int (*release_block_page)(superblock_record* sb, void* page, u32 flags);
    int (*cached_objects)(superblock_record* sb);
    void (*free_cached_objects)(superblock_record* sb, int count);
};

// The head of a list each CPU keeps of its own: alone in a line's worth of bytes, as heads side
// by side would make every add and removal on one CPU write the line the others write too.
// Padding, not alignment, so that the superblock needs no over-aligned allocation.
struct cpu_list_head {
    list_node head;
    u8 pad[64 - sizeof(list_node)];
};

struct superblock_record {
    list_node global_link;
    u32 device_number;
    u8 dirty;
    u8 block_bits;
    u32 block_size;
    s64 max_file_size;
    fs_type_record* type;
    const superblock_ops* ops;
    const void* quota_ops;
    const void* quota_control_ops;
    const void* export_ops;
    u32 flags;
    u32 magic;
    direntry* root;
    rw_semaphore_record umount_sem;
    sleeping_mutex private_mutex;
    s32 count;        // passive, under superblock_list_lock
    s32 active;       // atomic
    void* security;
    const struct xattr_handler* const* xattr_handlers;
    // Every inode made or evicted writes the list below, while every extended-attribute call
    // reads the handlers above: a line apart.
    u8 inode_list_gap[64];
    list_node inodes;
    uptr disconnected;  // bucket word: first link, bit 0 its lock
    // The lists below are each written by every CPU under a lock of its own (the first CPU's
    // open files under that CPU's alone): a line apart from each other, and the unused inodes
    // from the device fields every new inode reads.
    u8 inode_list_tail_gap[64 - sizeof(list_node) - sizeof(uptr)];
    cpu_list_head open_files[max_cpus];
    list_node mounts;
    list_node unused_entries;
    s32 unused_entry_count;
    u8 unused_entries_gap[64 - sizeof(list_node) - sizeof(s32)];
    spinlock unused_inode_lock;
    list_node unused_inodes;
    s32 unused_inode_count;
    u8 unused_inodes_gap[64 - sizeof(spinlock) - sizeof(list_node) - sizeof(s32)];
    block_device_record* block_device;
    backing_device_record* backing_device;
    void* memory_device;
    list_node type_link;  // empty: unlinked (being shut down)
    sleeping_mutex quota_mutexes[2];
    rw_semaphore_record quota_sem;
    s32 frozen;
    wait_head_record unfrozen_wait;
    char id[32];
    u8 identifier[16];
    void* private_data;
    u32 max_links;
    u32 open_mode;
    u32 time_granularity;
    sleeping_mutex rename_mutex;
    char* subtype;
    char* options;
    const direntry_ops* default_entry_ops;
    s32 cleancache_pool;
    shrink_callback_record shrinker;
    s32 pending_removal;  // atomic
    u32 read_only_remount_pending;
};

constexpr u32 freeze_none = 0;
constexpr u32 freeze_writes = 1;
constexpr u32 freeze_complete = 2;

extern list_node superblock_list;
extern spinlock superblock_list_lock;
extern u32 cache_reclaim_pressure;

using sb_test_fn = int (*)(superblock_record* sb, void* data);
using sb_set_fn = int (*)(superblock_record* sb, void* data);
using sb_fill_fn = int (*)(superblock_record* sb, void* data, int silent);

superblock_record* sb_find_or_create(fs_type_record* type, sb_test_fn test, sb_set_fn set, void* data);
int sb_test_block_device(superblock_record* sb, void* device);
int sb_set_block_device(superblock_record* sb, void* device);
int sb_test_private(superblock_record* sb, void* key);
int sb_set_private(superblock_record* sb, void* key);
int sb_test_single(superblock_record* sb, void* data);
int sb_set_anonymous_dev(superblock_record* sb, void* data);

direntry* sb_mount_block_device(fs_type_record* type, u32 flags, const char* name, void* data, sb_fill_fn fill);
direntry* sb_mount_without_device(fs_type_record* type, u32 flags, void* data, sb_fill_fn fill);
direntry* sb_mount_single_instance(fs_type_record* type, u32 flags, void* data, sb_fill_fn fill);
direntry* sb_mount_keyed(fs_type_record* type, u32 flags, void* key, void* data, sb_fill_fn fill);
direntry* fstype_mount(fs_type_record* type, u32 flags, const char* name, void* data);

void sb_kill_block_device(superblock_record* sb);
void sb_kill_anonymous(superblock_record* sb);
void sb_kill_with_entries(superblock_record* sb);
// Sleeps (uninterruptibly) until the superblock is not frozen.
void sb_wait_unfrozen(superblock_record* sb);
void sb_shutdown(superblock_record* sb);

void sb_put(superblock_record* sb);
void sb_put_locked(superblock_record* sb);
void sb_drop(superblock_record* sb);
void sb_deactivate(superblock_record* sb);
void sb_deactivate_locked(superblock_record* sb);
int sb_grab_active(superblock_record* sb);
bool sb_grab_passive(superblock_record* sb);

// Start-up (and tests, whose memory is new each time): an empty number allocator.
void anonymous_devices_init();
int anonymous_device_get(u32* number);
void anonymous_device_free(u32 number);
// Tests: the lowest number that may be free (the allocator's hint).
u32 anonymous_device_hint();
void anonymous_device_hint_set(u32 hint);

inline void sb_private_lock(superblock_record* sb) { mutex_acquire(&sb->private_mutex); }
inline void sb_private_unlock(superblock_record* sb) { mutex_release(&sb->private_mutex); }

long sb_shrink(shrink_callback_record* shrinker, shrink_request* request);

// Live superblocks.
int sb_freeze(superblock_record* sb);
int sb_thaw(superblock_record* sb);
int sb_remount(superblock_record* sb, u32 flags, char* data, int force);
void sb_emergency_remount();
using sb_iter_fn = void (*)(superblock_record* sb, void* arg);
void sb_iterate(sb_iter_fn fn, void* arg);
void sb_iterate_type(fs_type_record* type, sb_iter_fn fn, void* arg);
void sb_write_all_dirty();
superblock_record* sb_get_by_block_device(block_device_record* dev);
superblock_record* sb_get_thawed_by_block_device(block_device_record* dev);
superblock_record* sb_get_by_device_number(u32 number);
superblock_record* sb_get_active_by_block_device(block_device_record* dev);


}  // namespace kern
