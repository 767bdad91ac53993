#pragma once
// ext2 block allocation: block bitmaps (set bit = block in use), per-file reservation windows
// in one red-black tree per mount, and freeing.
//
// The core routines here work on the per-mount record and a file's allocation cursor; the
// inode's block charge (its byte count) is the inode-level caller's.
#include "extfs/ext2/e2_fs.h"

namespace kern {

struct block_buffer;

// The group's block bitmap, read and checked (a failed check is reported and the buffer
// still returned); null when the descriptor or the block cannot be had.
block_buffer* e2_block_bitmap_read(e2_fs_info* fs, u32 group);

// Allocates up to *count blocks near the goal, inside the cursor's window when the cursor
// has a window goal size (null cursor: no window). The first block and *count set to how
// many; 0 with *err = -28 (no space) or -5 (an unreadable descriptor or bitmap).
u32 e2_blocks_new_core(e2_fs_info* fs, e2_alloc_cursor* cursor, u32 goal, u32* count, int* err);
// Frees a run; how many blocks really went from used to free. *err (may be null) gets a
// metadata access or dirtying error of a journalled volume, which ends the run.
u32 e2_blocks_free_core(e2_fs_info* fs, u32 block, u32 count, int* err = nullptr);
// The next bit at or after start, below limit, that may be allocated (clear in the live
// bitmap and in a journalled bitmap's committed copy); limit when none.
u32 e2_bitmap_free_search(e2_fs_info* fs, u32 start, block_buffer* bitmap, u32 limit);

// A fresh cursor: empty window, goal size 8 with reservation on, else 0.
void e2_alloc_cursor_setup(e2_fs_info* fs, e2_alloc_cursor* cursor);
// Empties the cursor's window (out of the tree).
void e2_window_discard(e2_fs_info* fs, e2_alloc_cursor* cursor);

void e2_window_insert(e2_fs_info* fs, e2_window* w);
void e2_window_unlink(e2_fs_info* fs, e2_window* w);
// Logs every window of the tree; with `stop` halts the system afterwards (an overlap).
void e2_window_tree_dump(e2_fs_info* fs, const char* why, bool stop);

// Whether the running task may allocate from the reserved blocks.
bool e2_may_use_reserved(e2_fs_info* fs);

// Group-relative search inside one group (exposed for tests): the first claimed bit, or -1.
int e2_free_block_search(e2_fs_info* fs, u32 group, block_buffer* bitmap, int goal, u32* count, e2_window* w);

}  // namespace kern
