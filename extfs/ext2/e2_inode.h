#pragma once
// ext2 in-memory inodes: the record around the file-system core's inode, reading it from and
// writing it to its table block, and the superblock record that holds an ext2 mount.
#include "base/rwlock.h"
#include "extfs/ext2/e2_fs.h"
#include "sched/waits/mutex.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

struct fs_type_record;

// Inode state (e2_mem_inode::state).
constexpr u16 e2_state_new = 0x1;  // not yet written: its table entry is cleared first

// Inode flags exchanged with the core inode's flag word, and what user space may see and set.
constexpr u32 e2_iflags_visible = 0x3DFFF;
constexpr u32 e2_iflags_user_modifiable = 0x380FF;

struct e2_mem_inode {
    u32 block_map[ext_block_map_words];  // 12 direct, single, double, triple indirect
    u32 flags;
    u32 fragment_address;
    u8 fragment_number;
    u8 fragment_size;
    u16 state;
    u32 file_acl;
    u32 dir_acl;
    u32 delete_time;
    u32 block_group;
    e2_alloc_cursor* alloc;
    u32 dir_lookup_start;
    rwlock map_lock;              // readers verify a chain of pointers; truncation writes
    sleeping_mutex truncate_mutex;  // allocation against truncation
    inode_record vfs;
};

inline e2_mem_inode* e2_i(inode_record* inode) {
    return reinterpret_cast<e2_mem_inode*>(reinterpret_cast<char*>(inode) - offsetof(e2_mem_inode, vfs));
}
inline e2_fs_info* e2_sb(superblock_record* sb) { return static_cast<e2_fs_info*>(sb->private_data); }

inode_record* e2_inode_alloc(superblock_record* sb);
void e2_inode_destroy(inode_record* inode);
// The inode (referenced, unlocked), or an error value: -12, -22, -5, -116.
inode_record* e2_inode_get(superblock_record* sb, u32 ino);
int e2_inode_write_core(inode_record* inode, int sync);
// The fields both formats keep alike, between the on-disk inode and the record (its number
// already set): mode, owners (16-bit only with uid16), links, size, times, blocks, flags,
// the attribute block, the upper size or directory-ACL word, generation, group and block map
// (a device's number in the map words when written). The size written is `size`.
void e2_inode_fields_from_disk(e2_fs_info* fs, inode_record* inode, const e4_disk_inode* raw, bool uid16);
// A device, pipe or socket inode's core setup (its number from the map words); the end
// of a fast link's text inside the map words.
void e2_inode_special_init(inode_record* inode, const e4_disk_inode* raw);
void e2_fast_link_terminate(inode_record* inode);
void e2_inode_fields_to_disk(e2_fs_info* fs, inode_record* inode, e4_disk_inode* raw, bool uid16, s64 size);
int e2_inode_write(inode_record* inode, int sync);
void e2_inode_evict(inode_record* inode);
void e2_inode_flags_to_vfs(e2_mem_inode* ei);
void e2_inode_flags_from_vfs(e2_mem_inode* ei);
// Frees every block of the inode's map (its whole tree) and empties the map.
void e2_blocks_free_all(inode_record* inode);

// Blocks for an inode, charged to its block count (what is not had is uncharged again, a
// failure included): the first block, *count set to how many; 0 with *err set.
u32 e2_blocks_new(inode_record* inode, u32 goal, u32* count, int* err);
u32 e2_block_new(inode_record* inode, u32 goal, int* err);
void e2_blocks_free(inode_record* inode, u32 block, u32 count);
void e2_alloc_cursor_init(inode_record* inode);
void e2_reservation_discard(inode_record* inode);
// A new inode for the directory: locked, hashed and dirty; or -12, -28, -5.
inode_record* e2_inode_new(inode_record* dir, u16 mode);
// The export operations' inode lookup: -116 for a number or generation that is not there.
inode_record* e2_export_inode_get(superblock_record* sb, u64 ino, u32 generation);

// The mount: the fill routine for sb_mount_block_device and the file-system type.
int e2_fill_superblock(superblock_record* sb, void* options, int silent);
direntry* e2_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);
extern fs_type_record e2_fs_type;
extern const superblock_ops e2_superblock_ops;

}  // namespace kern
