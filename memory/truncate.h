#pragma once
// Removing a file's cached pages from an offset on (truncation and eviction).
#include "base/types.h"

namespace kern {

struct file_mapping_record;

// Drops every cached page wholly at or beyond `from` (waiting for write-back, releasing their
// buffers) and zeroes the part of the page that straddles it; dirty data beyond `from` is lost,
// as a truncation asks.
void mapping_truncate_from(file_mapping_record* m, s64 from);

}  // namespace kern
