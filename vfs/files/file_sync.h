#pragma once
// Syncing an open file through its own operation.
#include "base/types.h"

namespace kern {

struct open_file;

// The file's fsync operation over the whole file (data and what describes it): 0 or an error,
// -22 when the file has no such operation.
int file_sync_all(open_file* file);

}  // namespace kern
