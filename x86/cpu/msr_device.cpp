// The model-register device: 8-byte records of the register the position names, read and
// written on the file's CPU with the fault-safe accesses, and the register-set requests.
#include "x86/cpu/cpu_devices.h"

#include "base/init_calls.h"
#include "base/msr_access.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "vfs/block/device_number.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

// A write can move the system-call entry registers or switch features off under the kernel,
// and a read shows what other users run: opening needs the raw-access capability.
int msr_dev_open(inode_record* inode, open_file*) {
    if (!capability_check(capability_sys_rawio)) return -eperm;
    u32 cpu = device_minor(inode->device_number);
    if (int r = cpu_dev_cpu_check(cpu)) return r;
    if (!cpu_has(&per_cpu(percpu_cpu_info, int(cpu)), feat_msr)) return -eio;
    return 0;
}

// Every record of one read holds the same register: the position does not move.
long msr_dev_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (count % 8) return -einval;
    int cpu = cpu_dev_cpu_of(file);
    u32 msr = u32(*position);
    u32 done = 0;
    int err = 0;
    for (; done < count; done += 8) {
        u32 record[2];
        if ((err = msr_read_safe_on_cpu(cpu, msr, &record[0], &record[1]))) break;
        if (copy_to_user_space(user_buffer + done, record, sizeof record)) {
            err = -efault;
            break;
        }
        voluntary_resched();
    }
    return done ? long(done) : err;
}

long msr_dev_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    if (count % 8) return -einval;
    int cpu = cpu_dev_cpu_of(file);
    u32 msr = u32(*position);
    u32 done = 0;
    int err = 0;
    for (; done < count; done += 8) {
        u32 record[2];
        if (copy_from_user_space(record, user_buffer + done, sizeof record)) {
            err = -efault;
            break;
        }
        if ((err = msr_write_safe_on_cpu(cpu, msr, record[0], record[1]))) break;
        voluntary_resched();
    }
    return done ? long(done) : err;
}

long msr_dev_control(open_file* file, u32 command, uptr user_block) {
    bool write;
    if (command == msr_dev_regs_read) {
        if (!(file->mode & file_mode_read)) return -ebadf;
        write = false;
    } else if (command == msr_dev_regs_write) {
        if (!(file->mode & file_mode_write)) return -ebadf;
        write = true;
    } else {
        return -enotty;
    }
    u32 regs[msr_regs_words];
    void* user = reinterpret_cast<void*>(user_block);
    if (copy_from_user_space(regs, user, sizeof regs)) return -efault;
    int cpu = cpu_dev_cpu_of(file);
    int r = write ? msr_regs_write_safe_on_cpu(cpu, regs) : msr_regs_read_safe_on_cpu(cpu, regs);
    if (r) return r;
    if (copy_to_user_space(user, regs, sizeof regs)) return -efault;
    return 0;
}

s64 msr_dev_seek(open_file* file, s64 offset, int whence) { return cpu_dev_seek(file, offset, whence); }

char* msr_dev_node_name(u32 device) { return cpu_dev_node_name(device, "msr"); }

const file_ops msr_dev_ops = {.seek = msr_dev_seek,
                              .read = msr_dev_read,
                              .write = msr_dev_write,
                              .ioctl = msr_dev_control,
                              .open = msr_dev_open};

namespace {

int msr_dev_init() { return chardev_register_whole(msr_dev_major, 0, max_cpus, "cpu/msr", &msr_dev_ops); }
KERN_INIT_CALL(msr_dev_init);

}  // namespace

}  // namespace kern
