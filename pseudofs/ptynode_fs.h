#pragma once
// The pseudo-terminal node file system: one instance, mounted internally at start-up, holding
// a character-device node per secondary side of a pseudo-terminal pair. The terminal layer
// asks it for a free index, a node, the terminal behind a node and the node's removal; every
// later mount of the type reuses the instance and re-reads its options.
#include "base/lib/id_allocator.h"
#include "base/types.h"
#include "pseudofs/terminal_driver.h"

namespace kern {

struct fs_type_record;
struct inode_record;
struct mount_public;
struct superblock_record;

// The terminal layer's record of one terminal, as far as this file system uses it.
struct terminal_record {
    int index;
    terminal_driver* driver;
    void* driver_data;  // the node's inode
};

struct ptynode_fs_info {
    id_table ids;
    u8 owner_set;
    u32 owner;
    u8 group_set;
    u32 group;
    u16 mode;
    u16 mux_mode;
    s32 max_index;
};

constexpr u32 ptynode_magic = 0x1cd1;
constexpr u32 ptynode_mux_device = (5u << 20) | 2;
constexpr s32 ptynode_index_limit = 0x100000;

extern fs_type_record ptynode_fs_type;
extern mount_public* ptynode_internal_mount;
extern s32 ptynode_count;
extern s32 ptynode_limit;

int ptynode_fs_options_parse(superblock_record* sb, u32* flags, char* text);
int ptynode_fs_index_new(inode_record* mux);
void ptynode_fs_index_free(inode_record* mux, int index);
int ptynode_fs_node_create(inode_record* mux, terminal_record* terminal);
terminal_record* ptynode_fs_tty_get(inode_record* inode);
void ptynode_fs_node_remove(terminal_record* terminal);
// Start-up: the type and its tunables. The internal mount is made at first use.
int ptynode_fs_init();
int ptynode_fs_instance();

}  // namespace kern
