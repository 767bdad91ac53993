#pragma once
// What is done to a whole extent tree beside mapping and growing it: removing a logical range
// and freeing its blocks (truncation and hole punching), preallocating unwritten space and
// converting it after I/O, reporting the extents to user space, and turning a block-mapped
// file into an extent-mapped one.
#include "base/types.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/journal2/journal2.h"

namespace kern {

struct inode_record;
struct open_file;

// The removal's "to the end of the file" marker for the last block.
constexpr u32 e4_ext_remove_to_end = 0xFFFFFFFE;

// Removes the logical blocks [first, last] (last = e4_ext_remove_to_end: everything from
// first on) and frees them, in its own handle (nested in the caller's when there is one).
// The caller holds the data semaphore for writing. 0 or a negative error.
int e4_ext_range_remove(inode_record* inode, u32 first, u32 last);
// Drops the index entry of the emptied node below path level `level` (the entry is
// path[level].idx) and frees that node; keys above are corrected.
int e4_ext_index_remove(journal2_handle* h, inode_record* inode, e4_ext_path* path, u32 level);
// Frees the blocks past the inode's size (the truncate of an extent-mapped inode): 0, or the
// removal's error (a handle that cannot be had gives up silently).
int e4_ext_size_truncate(inode_record* inode);
// Punches [offset, offset + length): the cached pages go, partial blocks read as zeroes,
// whole blocks are freed. 0 or a negative error.
int e4_ext_hole_punch(open_file* file, s64 offset, s64 length);

// Preallocation modes.
constexpr int e4_falloc_keep_size = 0x1;
constexpr int e4_falloc_punch = 0x2;
// The file operation: unwritten extents over [offset, offset + length) (mode keep-size leaves
// the size alone), or a hole punched (mode punch). -95 for block-mapped files and other modes.
long e4_space_preallocate(open_file* file, int mode, s64 offset, s64 length);
// Marks written what I/O wrote into unwritten extents over [offset, offset + length).
int e4_unwritten_convert(inode_record* inode, s64 offset, s64 length);

// The extent-map report of an inode (the inode operation): `request` is the report state.
int e4_extent_report(inode_record* inode, void* request, u64 start, u64 length);
// One range of the walk: a found extent (`start` nonzero) or a hole; `next` is the next
// allocated block. 0 to go on, 1 when the report is full, or a negative error.
struct e4_report_range {
    u32 first;
    u32 length;
    u64 start;       // 0 for a hole
    bool unwritten;
};
int e4_extent_report_cb(inode_record* inode, u32 next, e4_report_range* range, void* request);

// Turns a block-mapped regular file (or slow symbolic link) into an extent-mapped one in
// place: 0, -22 without the feature or for an extent-mapped file, -11 when a block was
// allocated meanwhile (the file stays block-mapped), -5 for a corrupt map, or the journal's
// error.
int e4_migrate_to_extents(inode_record* inode);
// Called (when set) after the new tree is built and before it is swapped in: a test's chance
// to write into the file meanwhile.
extern void (*e4_migrate_swap_hook)(inode_record* inode);

}  // namespace kern
