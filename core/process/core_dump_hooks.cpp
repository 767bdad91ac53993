// This machine adds neither program headers nor data of its own to core files.
#include "core/process/core_dump_hooks.h"

namespace kern {

u32 core_extra_headers_count() { return 0; }
int core_extra_headers_write(open_file*, u32*) { return 1; }
int core_extra_data_write(open_file*) { return 1; }
u32 core_extra_data_size() { return 0; }

}  // namespace kern
