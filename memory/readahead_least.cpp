// The least readahead: nothing is read ahead of the page a reader asked for.
#include "memory/readahead.h"

namespace kern {

void readahead_on_marker(file_mapping_record*, readahead_state*, open_file*, page_record*, u32, u32) {}
void readahead_on_miss(file_mapping_record*, readahead_state*, open_file*, u32, u32) {}
u32 readahead_memory_bound(u32 pages) { return pages; }
void readahead_submit(file_mapping_record*, open_file*, readahead_state*) {}

}  // namespace kern
