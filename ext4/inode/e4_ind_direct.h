#pragma once
// Direct I/O for block-mapped (indirect) files, and for extent files' reads and growing writes.
#include "base/types.h"

namespace kern {

// rw 0 reads, 1 writes; `request` is the asynchronous request (its file gives the inode),
// `segments` its io_segment array. Bytes moved or a negative error.
long e4_ind_direct_transfer(int rw, void* request, const void* segments, s64 offset, u32 count);

}  // namespace kern
