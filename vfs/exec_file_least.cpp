// Least forms of the program-file steps that hang on path lookup, the read layer and the
// descriptor tables: until files can be opened by name every exec answers -2, and a table
// without descriptors has nothing to close. Replaced once those land.
#include "core/credentials.h"
#include "vfs/exec.h"
#include "vfs/exec_internal.h"
#include "vfs/inode.h"
#include "vfs/open_file.h"

namespace kern {

open_file* exec_file_open(const char*) { return err_ptr<open_file>(-enoent); }

long exec_file_read(open_file* file, s64* position, char* buffer, u32 count) {
    if (!file->ops || !file->ops->read) return -einval;
    return file->ops->read(file, buffer, count, position);
}

bool exec_inode_readable(open_file* file) {
    const inode_record* inode = file->inode;
    if (!inode) return true;
    const credentials* c = current_creds();
    if (c->fs_uid == 0) return true;
    u32 shift = c->fs_uid == inode->owner ? 6 : c->fs_gid == inode->group ? 3 : 0;
    return (inode->mode >> shift) & 4;
}

void exec_close_on_exec() {}

int library_load_call(const char*) { return -enoent; }

}  // namespace kern
