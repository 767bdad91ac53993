// The least readahead: nothing is read ahead of the page a reader asked for.
#include "memory/cache/readahead.h"
#include "vfs/files/open_file.h"

namespace kern {

// No backing device carries a readahead size yet: a window limit of 0 reads nothing ahead.
void readahead_state_init(readahead_state* ra, file_mapping_record*) {
    ra->window_limit = 0;
    ra->previous = ~0u;
}
void readahead_on_marker(file_mapping_record*, readahead_state*, open_file*, page_record*, u32, u32) {}
void readahead_on_miss(file_mapping_record*, readahead_state*, open_file*, u32, u32) {}
u32 readahead_memory_bound(u32 pages) { return pages; }
void readahead_submit(file_mapping_record*, open_file*, readahead_state*) {}

}  // namespace kern
