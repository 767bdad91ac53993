#pragma once
// The ext3 mount: options, filling the superblock record (the shared load, then the
// journal, the root and orphan recovery), the mount checks, remount, and the type.
#include "extfs/ext3/e3_fs.h"

namespace kern {

struct xattr_handler;
struct fs_type_record;
struct direntry;

struct e3_parsed_options {
    u32 journal_inode;
    u32 journal_device;
    u32 new_blocks_count;
    bool data_mode_given;
};

// 1 on success, 0 for an unknown item, a bad number or one refused here.
int e3_options_parse(e3_fs_info* fs, const char* options, e3_parsed_options* out, bool remount);
// The options that differ from the defaults, comma-separated; the length.
u32 e3_options_show(e3_fs_info* fs, char* buf, u32 size);
// ext2's option word follows ext3's bits that the shared routines read.
void e3_options_share(e3_fs_info* fs);

int e3_fill_superblock(superblock_record* sb, void* options, int silent);
direntry* e3_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);
extern fs_type_record e3_fs_type;
extern const superblock_ops e3_superblock_ops;

// 1 when the mount must be read-only.
int e3_mount_checks(e3_fs_info* fs, e4_disk_superblock* d, int read_only);
int e3_fs_remount(superblock_record* sb, u32* flags, char* data);
// The journal in inode `ino`: a regular file whose every block lies inside the volume,
// mapped once here; null when it is not one.
journal1_journal* cold_e3_journal_by_inode(superblock_record* sb, u32 ino);
// Before the log's replay: the superblock and every group descriptor as the replay will
// leave them pass the checks of the mount's load (0, or -22 with the report; -12), and the
// replay's home blocks end at the volume's end. *reload: the replay rewrites the superblock
// or descriptors, so the record is to be loaded again once it ran.
int e3_replay_check(e3_fs_info* fs, journal1_journal* j, bool* reload);
// Deletes or truncates the inodes of the on-disk orphan chain.
void e3_orphans_recover(e3_fs_info* fs);
// Releases what a mount holds (the mount's end and failed mounts alike).
void e3_fs_info_free(e3_fs_info* fs);

// File handles: {inode number, generation} (type 1), with the parent's pair (type 2). A
// reserved number, one past the table or a reused one gives -116; read errors are returned.
inode_record* e3_export_inode_get(superblock_record* sb, u64 number, u32 generation);
direntry* e3_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type);
direntry* e3_handle_to_parent(superblock_record* sb, const u32* handle, int length, int type);
extern const void* const e3_export_ops;

// The least forms of what later work fills in.
void e3_xattr_device_purge(superblock_record* sb);
struct ext_xattr_table;
extern const ext_xattr_table e3_xattr_table;

}  // namespace kern
