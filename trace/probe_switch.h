#pragma once
// The dynamic-probe arm switch: one debug-file-system file that disarms every probe at once
// and arms them again, leaving them registered.
#include "base/types.h"

namespace kern {

struct open_file;

long probes_enable_read(open_file* file, char* user_buffer, u32 count, s64* position);
long probes_enable_write(open_file* file, const char* user_buffer, u32 count, s64* position);
void probes_arm_all();
void probes_disarm_all();
// Makes probes/enabled at the debug file system's root (once).
void probe_switch_files_create();

}  // namespace kern
