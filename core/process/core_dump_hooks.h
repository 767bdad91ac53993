#pragma once
// What the machine adds to a core file beside the regions and notes: nothing on this one.
#include "base/types.h"

namespace kern {

struct open_file;

u32 core_extra_headers_count();
int core_extra_headers_write(open_file* file, u32* offset);   // 1: success
int core_extra_data_write(open_file* file);                    // 1: success
u32 core_extra_data_size();

}  // namespace kern
