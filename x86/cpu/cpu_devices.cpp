// What the identification and model-register devices share: the file's CPU, the check that
// it is online, positioning, and the node names (cpu/<n>/<device>).
#include "x86/cpu/cpu_devices.h"

#include "base/lib/format.h"
#include "base/percpu.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "vfs/block/device_number.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

int cpu_dev_cpu_of(const open_file* file) { return int(device_minor(file->inode->device_number)); }

int cpu_dev_cpu_check(u32 minor) {
    if (minor >= u32(max_cpus) || !cpu_is_online(int(minor))) return -enxio;
    return 0;
}

s64 cpu_dev_seek(open_file* file, s64 offset, int whence) {
    sleeping_mutex* m = &file->inode->mutex;
    mutex_acquire(m);
    s64 r;
    switch (whence) {
    case 0: r = offset; break;
    // The position names a register, not a byte: it wraps rather than overflows.
    case 1: r = s64(u64(file->position) + u64(offset)); break;
    default: r = -einval; break;
    }
    if (whence == 0 || whence == 1) file->position = r;
    mutex_release(m);
    return r;
}

char* cpu_dev_node_name(u32 device, const char* leaf) {
    char* name = static_cast<char*>(sized_alloc(32, alloc_kernel));
    if (name) snprintf(name, 32, "cpu/%u/%s", device_minor(device), leaf);
    return name;
}

}  // namespace kern
