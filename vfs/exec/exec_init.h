#pragma once
// The first user program: start-up names it (init=, /sbin/init by default), process 1 runs it
// with descriptors 0 to 2 on the console once the root is mounted.
#include "base/types.h"

namespace kern {

constexpr u32 init_path_max = 256;
// The init= word of the command line; an empty path when there is none.
void init_options_parse(const char* line, u32 length, char* path, u32 size);
void init_path_set(const char* path);
// Descriptors 0, 1 and 2 of the running task on one open of the console.
void console_descriptors_open();
// Start-up tells process 1 whether to run the program (the test image keeps its own runner).
void init_program_release(bool run);
// Whether start-up has let process 1 run its program (user space can run helpers).
bool init_program_released();
// Process 1: waits for start-up, then becomes the program; returns only when no program could
// be started.
void init_program_wait_and_run();

}  // namespace kern
