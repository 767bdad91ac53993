#pragma once
// Write-out for a journal commit, and the to-write tagging that write-pages operations share.
#include "memory/cache/page_cache.h"

namespace kern {

// Written for a journal commit, which must not wait for a handle: nothing may be allocated.
constexpr u32 writeout_flag_commit = 0x20;

// A commit's write-out of an inode's ordered data (writeout_flag_commit), then the wait.
int mapping_writeout_commit_wait(file_mapping_record* m);
// Copies the dirty tag to the to-write tag over [first, last]: pages dirtied from now on are
// left to the next pass of a write-out that walks the to-write tag.
void mapping_tag_pages_for_write(file_mapping_record* m, u32 first, u32 last);

}  // namespace kern
