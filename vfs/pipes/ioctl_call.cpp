// The device-control system call.
#include "base/vfs_name_hooks.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/files/open_file.h"

namespace kern {

// Resolves the descriptor to an open file, lets the security hook refuse the command, dispatches
// it otherwise, and releases the file on either path.
long ioctl_call(int fd, u32 cmd, uptr arg) {
    int needs_put;
    open_file* f = file_from_descriptor_light(u32(fd), &needs_put);
    if (!f)
        return -ebadf;
    long r = sechook_file_ioctl(f, cmd, arg);
    if (r == 0)
        r = ioctl_dispatch(f, fd, cmd, arg);
    fd_put_light(f, needs_put);
    return r;
}

}  // namespace kern
