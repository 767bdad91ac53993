#pragma once
// File handles of an ext4 volume: an inode by number and generation, and the operations
// that turn a handle (32-bit words: number, generation[, parent number, parent generation])
// back into a name entry.
#include "base/types.h"

namespace kern {

struct direntry;
struct inode_record;
struct superblock_record;

// The inode, or -116 for a number outside the files' range or a generation that changed;
// the read's own error otherwise.
inode_record* e4_export_inode_get(superblock_record* sb, u64 ino, u32 generation);
// Entries for the file a handle names and for its parent: null for a handle too short or of
// another type, an error value for a stale or unreadable inode.
direntry* e4_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type);
direntry* e4_handle_to_parent(superblock_record* sb, const u32* handle, int length, int type);

struct e4_export_table {
    direntry* (*to_entry)(superblock_record* sb, const u32* handle, int length, int type);
    direntry* (*to_parent)(superblock_record* sb, const u32* handle, int length, int type);
};
extern const e4_export_table e4_export_ops;

}  // namespace kern
