// Least close of a file through a table, standing in until the open calls carry theirs: the
// flush routine, then the reference. No lock or notification records exist to drop yet.
#include "base/log.h"
#include "vfs/descriptor_table.h"
#include "vfs/open_file.h"

namespace kern {

int file_close(open_file* file, descriptor_table* table) {
    if (__atomic_load_n(&file->use_count, __ATOMIC_ACQUIRE) == 0) {
        log_printf(KERN_ERR "file_close: file with no references\n");
        return 0;
    }
    int r = 0;
    if (file->ops && file->ops->flush) r = file->ops->flush(file, table);
    file_put(file);
    return r;
}

}  // namespace kern
