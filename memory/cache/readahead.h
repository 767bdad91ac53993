#pragma once
// Readahead of file pages. Until its window logic is built the least forms below read nothing
// ahead: a fault reads only the missing page itself.
#include "base/types.h"

namespace kern {

struct file_mapping_record;
struct open_file;
struct page_record;
struct readahead_state;

// A fresh file's state: the window limit from the mapping's backing device, no previous read.
void readahead_state_init(readahead_state* ra, file_mapping_record* m);
void readahead_on_marker(file_mapping_record* m, readahead_state* ra, open_file* f, page_record* page, u32 index,
                         u32 size);
void readahead_on_miss(file_mapping_record* m, readahead_state* ra, open_file* f, u32 index, u32 size);
u32 readahead_memory_bound(u32 pages);
void readahead_submit(file_mapping_record* m, open_file* f, readahead_state* ra);

}  // namespace kern
