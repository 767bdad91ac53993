#pragma once
// Protection of the kernel image once start-up is over, and the giving back of start-up memory.
#include "base/types.h"

namespace kern {

extern u32 kernel_text_is_readonly;

void kernel_image_protect();
// Around a change of kernel code: nothing until the image is protected.
void kernel_text_writable();
void kernel_text_readonly();
void init_pages_free(const char* what, uptr begin, uptr end);
void init_memory_free();
void initrd_memory_free(uptr begin, uptr end);
void kernel_map_sync_all();

}  // namespace kern
