#pragma once
// ext3 directories: entries live in the directory's blocks, read and changed through block
// buffers under the journal (a change takes write access, edits the block in place and marks
// it dirty metadata). The in-block entry routines are ext2's: the formats agree.
#include "extfs/ext3/e3_inode.h"
#include "vfs/files/open_file.h"

namespace kern {

struct name_record;
struct open_file;

// A found entry: its referenced block and the entry's offset in it.
struct e3_dir_slot {
    block_buffer* buffer;
    u32 offset;
    u64 block;  // the directory's block number
};

u8* e3_dir_bytes(block_buffer* b);
inline e4_disk_dir_entry* e3_dir_entry(const e3_dir_slot& s) {
    return reinterpret_cast<e4_disk_dir_entry*>(e3_dir_bytes(s.buffer) + s.offset);
}
// The directory's block n, read and checked: null with *err set (-5 for a block that failed the
// check, reported unless quiet).
block_buffer* e3_dir_block_read(journal1_handle* h, inode_record* dir, u64 n, int quiet, int* err);

// The live entry of the name: 1 with the slot filled, 0 when absent, or an error.
int e3_dir_find_entry(inode_record* dir, const name_record* name, e3_dir_slot* slot);
// The name through the hashed index: 1 found, 0 absent, a read error, or e3_hidx_broken
// (-75000) when the directory has no index this volume can use or the index lies (the caller
// walks every block instead).
int e3_dx_find_entry(inode_record* dir, const name_record* name, e3_dir_slot* slot);
// Adds the name for the inode inside the handle: 0, -17, -28, -5 or a journal error.
int e3_dir_entry_add(journal1_handle* h, inode_record* dir, const name_record* name, inode_record* inode);
// Deletes the slot's entry (the slot's buffer is kept, the caller releases it).
int e3_dir_entry_delete(journal1_handle* h, inode_record* dir, e3_dir_slot* slot);
// Points the slot's entry at the inode.
int e3_dir_entry_relink(journal1_handle* h, inode_record* dir, e3_dir_slot* slot, inode_record* inode);
// 1 when the directory holds only "." and ".."; 0 otherwise, also when a block cannot be read.
int e3_dir_is_empty(inode_record* dir);
// The changed directory's times; without the index feature its index flag goes.
void e3_dir_touch(inode_record* dir);
// Lists the directory (in hash order when it is indexed or one block long).
int e3_dir_entries_read(open_file* file, void* context, dir_fill_fn fill);
// Seeks: a hash-order directory ends at the end-of-listing position, not at its size.
s64 e3_dir_seek(open_file* file, s64 offset, int whence);
// Frees the open directory's listing cursor.
int e3_dir_release(inode_record* inode, open_file* file);
u8 e3_dir_file_type(inode_record* dir, u16 mode);

}  // namespace kern
