#pragma once
// The ext4 mount: options, filling the superblock record, the superblock operations
// (remount, unmount, sync, freeze, statistics) and the file-system type.
#include "ext4/mount/e4_fs.h"

namespace kern {

struct fs_type_record;
struct direntry;
struct superblock_ops;
struct text_iterator;

// The superblock record's flag for counting inode versions.
constexpr u32 e4_sb_flag_i_version = 0x800000;

// The journal thread's I/O priority: best-effort class with a level of 0..7.
constexpr u32 e4_ioprio_best_effort(u32 level) { return 0x4000 + level; }
constexpr u32 e4_default_journal_ioprio = e4_ioprio_best_effort(3);

// What the option text hands back besides its changes of the record.
struct e4_parsed_options {
    u32 journal_devnum;
    u32 journal_ioprio;
    bool i_version;  // asked for before the superblock record was connected
};

// 1 on success, 0 at the first bad item. A null text succeeds.
int e4_options_parse(const char* options, e4_fs_info* fs, e4_parsed_options* out, bool remount);
// The options into buf: with list_all 0 comma-led and only those that differ from the
// defaults, with 1 newline-led with every valued setting. The length.
u32 e4_options_format(e4_fs_info* fs, char* buf, u32 size, int list_all);

int e4_fill_superblock(superblock_record* sb, void* options, int silent);
direntry* e4_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);
extern fs_type_record e4_fs_type;
extern const superblock_ops e4_superblock_ops;
extern const superblock_ops e4_superblock_ops_nojournal;

int e4_fs_remount(superblock_record* sb, u32* flags, char* data);
void e4_unmount_release(superblock_record* sb);
int e4_fs_sync(superblock_record* sb, int wait);
// Releases a device-cache page's buffers (1) unless the journal still holds one (0).
int e4_bdev_page_free(superblock_record* sb, void* page, u32 flags);
int e4_fs_freeze(superblock_record* sb);
int e4_fs_thaw(superblock_record* sb);
int e4_super_write_locked(superblock_record* sb);
int e4_fs_stats(direntry* entry, void* stats);
void e4_recovery_done(superblock_record* sb);
int e4_options_show(text_iterator* it, direntry* root);

// Releases what a mount holds (the mount's end and failed mounts alike).
void e4_fs_info_free(e4_fs_info* fs);

}  // namespace kern
