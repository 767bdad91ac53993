// Syncing an open file through its own operation.
#include "vfs/files/file_sync.h"

#include "vfs/files/open_file.h"

namespace kern {

int file_sync_all(open_file* file) {
    if (!file->ops || !file->ops->fsync) return -einval;
    return file->ops->fsync(file, 0, s64(~u64(0) >> 1), 0);
}

}  // namespace kern
