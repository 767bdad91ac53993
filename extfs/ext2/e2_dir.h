#pragma once
// ext2 directories in the page cache: a directory is a file whose pages hold whole chunks
// (one block each) of entries. Every operation reads the page through the directory's
// mapping, checks it once, edits entries in place under the page lock and commits the range
// like a file write. The name operations of directories sit on top (e2_namei.cpp).
#include "base/types.h"
#include "extfs/shared/ext_disk.h"
#include "vfs/files/open_file.h"

namespace kern {

struct direntry;
struct inode_record;
struct name_record;
struct open_file;
struct page_record;

// The page's first byte, mapped (directory pages come from the kernel's low memory).
u8* e2_page_bytes(page_record* page);
// The page, checked and referenced, or an error value (-5 for a page that failed the check;
// the report is given once, when the check runs, unless `quiet`).
page_record* e2_dir_page_get(inode_record* dir, u32 n, int quiet);
void e2_dir_page_put(page_record* page);

// The directory's entries from the file's position on, through the fill callback.
int e2_dir_entries_read(open_file* file, void* context, dir_fill_fn fill);

// The live entry of the name (its page referenced in *page_out), or null.
e4_disk_dir_entry* e2_dir_find_entry(inode_record* dir, const name_record* name, page_record** page_out);
u32 e2_dir_inode_by_name(inode_record* dir, const name_record* name);
// The ".." entry: the second entry of page 0, or null.
e4_disk_dir_entry* e2_dir_parent_entry(inode_record* dir, page_record** page_out);
// Adds the entry's name for the inode: 0, -17, -5 or another error.
int e2_dir_entry_add(direntry* entry, inode_record* inode);
int e2_dir_entry_delete(e4_disk_dir_entry* e, page_record* page);
// Points the entry at the inode: 0 or the error of the write preparation.
int e2_dir_entry_relink(inode_record* dir, e4_disk_dir_entry* e, page_record* page, inode_record* inode, int update_times);
int e2_dir_init_dots(inode_record* dir, inode_record* parent);
// 1 when the directory holds only "." and ".."; 0 otherwise, also when a page cannot be read.
int e2_dir_is_empty(inode_record* dir);
int e2_dir_chunk_commit(page_record* page, s64 pos, u32 len);

// The file-type byte of an entry for an inode mode (0 without the file-type feature).
u8 e2_dir_file_type(inode_record* dir, u16 mode);

}  // namespace kern
