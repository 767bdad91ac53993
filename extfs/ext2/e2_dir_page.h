#pragma once
// ext2 directory entries inside one page of a directory: finding a name, finding room for a
// new one (splitting a live entry's slack off), deleting (merging into the previous entry
// of the chunk), the "." and ".." chunk of a new directory and the emptiness test. The page
// has passed e2_dir_page_check; a chunk is one block, entries never cross one.
//
//   before adding "b":  [ "a" rec_len 24 ........................ ]
//   after:              [ "a" rec_len 12 ][ "b" rec_len 12 ]
//   after deleting "b": [ "a" rec_len 24 ........................ ]
#include "base/types.h"
#include "extfs/shared/ext_disk.h"

namespace kern {

inline e4_disk_dir_entry* e2_dir_entry_at(u8* page, u32 off) { return reinterpret_cast<e4_disk_dir_entry*>(page + off); }
inline const e4_disk_dir_entry* e2_dir_entry_at(const u8* page, u32 off) {
    return reinterpret_cast<const e4_disk_dir_entry*>(page + off);
}
inline bool e2_dir_name_matches(const e4_disk_dir_entry* e, const char* name, u32 len) {
    if (e->name_len != len || !e->inode)
        return false;
    for (u32 i = 0; i < len; ++i)
        if (e->name[i] != name[i])
            return false;
    return true;
}

// Looks for a live entry of the name among the entries that start before
// last_byte - (the name's record length). 1 with *off set, 0 when absent, -5 for a zero
// record length (the caller reports it).
int e2_dir_page_find(const u8* page, u32 last_byte, const char* name, u32 len, u32* off);

// Looks for room for a name in a page of page_bytes bytes (4096, or one block when the
// directory's blocks are not one page) whose directory data ends at dir_end (page_bytes or
// more: past this page). Reaching the directory's end inside the page starts a new empty chunk
// there. 0 with the slot's offset and record length, -17 when the name exists, -5 for a zero
// record length, -28 when the page has no room.
int e2_dir_page_add_slot(u8* page, u32 page_bytes, u32 dir_end, u32 chunk_size, const char* name, u32 len, u32* off, u32* rec_len);
// Fills the slot found above: a live entry keeps its minimal length and the name takes the
// rest. The file-type byte is written only with the file-type feature (else 0).
void e2_dir_entry_place(u8* page, u32 off, const char* name, u32 len, u32 inode, u8 file_type);

// The range a deletion rewrites: from the previous entry of the chunk (or the entry itself
// when it is the chunk's first) to the entry's end. 0, or -5 when the chunk's chain does not
// lead to the entry (a zero record length or a jump over it).
int e2_dir_delete_range(const u8* page, u32 chunk_size, u32 off, u32* from, u32* to);
// Deletes the entry: the previous entry absorbs it, a chunk's first entry gets inode 0.
void e2_dir_entry_remove(u8* page, u32 from, u32 off, u32 to);

// The "." and ".." entries of a new directory in its first chunk (zeroed first).
void e2_dir_dots_fill(u8* chunk, u32 chunk_size, u32 self, u32 parent, bool file_type);

// Whether the page's live entries are only "." (naming the directory) and "..": 1, 0 for
// another name, -5 for a zero record length (the caller reports it; it counts as not empty).
int e2_dir_page_only_dots(const u8* page, u32 last_byte, u32 self);

// The offset of the first entry at or after `off`, walking from the start of its chunk: a
// reader's position after the directory changed.
u32 e2_dir_offset_revalidate(const u8* page, u32 off, u32 chunk_size);

}  // namespace kern
