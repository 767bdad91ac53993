#pragma once
// The index of the regions that map a file, by page interval [offset, offset + pages - 1],
// and the list of its nonlinear regions. Callers hold the mapping's region mutex.
#include "base/types.h"

namespace kern {

struct region_record;
struct region_index_root;
struct file_mapping_record;

void mapping_index_insert(region_record* r, region_index_root* root);
// Hangs `r` beside `old`, which has the same interval: after it when old is itself a sibling,
// else at the end of the tree member's siblings.
void mapping_index_add_sibling(region_record* r, region_record* old);
void mapping_index_remove(region_record* r, region_index_root* root);
// The next region after `r` (null: the first) whose interval overlaps [first, last].
region_record* mapping_index_next(region_index_root* root, region_record* r, u32 first, u32 last);

void region_file_index_link(region_record* r);
void region_file_index_unlink_locked(region_record* r, file_mapping_record* mapping);
void region_file_index_unlink(region_record* r);

}  // namespace kern
