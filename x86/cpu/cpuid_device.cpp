// The identification device: the instruction run on the file's CPU, one 16-byte record per
// position.
#include "x86/cpu/cpu_devices.h"

#include "base/hw.h"
#include "base/init_calls.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "sched/work/cross_call.h"
#include "vfs/block/device_number.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

namespace {

// Carries one query to the target CPU and its registers back. It lives on the reader's stack and
// regs is read as soon as the cross call returns, so the call has to be a waiting one.
struct cpuid_call {
    u32 leaf, subleaf;
    cpuid_result regs;
};

void cpuid_here(void* data) {
    auto* c = static_cast<cpuid_call*>(data);
    c->regs = cpuid(c->leaf, c->subleaf);
}

}  // namespace

// The minor number is the CPU number. A CPU whose cpuid_level is negative is refused with -eio.
int cpuid_dev_open(inode_record* inode, open_file*) {
    u32 cpu = device_minor(inode->device_number);
    if (int r = cpu_dev_cpu_check(cpu)) return r;
    if (per_cpu(percpu_cpu_info, int(cpu)).cpuid_level < 0) return -eio;
    return 0;
}

// The position is an index, not a byte offset: its low 32 bits are the leaf, its high 32 bits the
// subleaf. Reading 32 bytes at position 4 returns leaves 4 and 5 and leaves the position at 6;
// position 0x100000004 means leaf 4, subleaf 1.
long cpuid_dev_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (count % 16) return -einval;
    int cpu = cpu_dev_cpu_of(file);
    u64 pos = u64(*position);
    u32 done = 0;
    int err = 0;
    for (; done < count; done += 16) {
        cpuid_call c = {.leaf = u32(pos), .subleaf = u32(pos >> 32), .regs = {}};
        if ((err = cross_call_one_cpu(cpu, cpuid_here, &c, true))) break;
        u32 record[4] = {c.regs.eax, c.regs.ebx, c.regs.ecx, c.regs.edx};
        if (copy_to_user_space(user_buffer + done, record, sizeof record)) {
            err = -efault;
            break;
        }
        // Advances only after the copy succeeded, so a record that failed is the next one read.
        pos++;
        voluntary_resched();
    }
    *position = s64(pos);
    // An error is reported only when no record was delivered; otherwise the caller gets the
    // shorter byte count.
    return done ? long(done) : err;
}

s64 cpuid_dev_seek(open_file* file, s64 offset, int whence) { return cpu_dev_seek(file, offset, whence); }

char* cpuid_dev_node_name(u32 device) { return cpu_dev_node_name(device, "cpuid"); }

const file_ops cpuid_dev_ops = {.seek = cpuid_dev_seek, .read = cpuid_dev_read, .open = cpuid_dev_open};

namespace {

int cpuid_dev_init() { return chardev_register_whole(cpuid_dev_major, 0, max_cpus, "cpu/cpuid", &cpuid_dev_ops); }
KERN_INIT_CALL(cpuid_dev_init);

}  // namespace

}  // namespace kern
