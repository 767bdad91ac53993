// The processor wake-up latency device from user space: holding it open changes nothing; a
// child's request shows in the parent's reads while the child lives and goes with it; a
// 4-byte write is binary, a short one hexadecimal text, a 12-byte one refused; a node of mode
// 0600 stays closed to another user. Exit code 42 when every check held, else the line of the
// first that failed.
#include "base/device_numbers.h"
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long open_read_write = 2;
constexpr long sys_lseek = 19;
constexpr u32 mode_char_device = 0020000;
constexpr long sys_unshare = 310, new_mount_ns = 0x20000;
constexpr s32 latency_default = 2000 * 1000 * 1000;

s32 value_of(long fd) {
    s32 v = -1;
    if (syscall_call(sys_lseek, fd, 0, 0) != 0) return -2;
    if (syscall_call(sys_read, fd, long(&v), sizeof v) != long(sizeof v)) return -3;
    return v;
}

}  // namespace

int main(int, char**, char**) {
    // The root is read-only: the node goes on an in-memory /tmp of this program's own.
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    const char* node = "/tmp/cpu_wake_latency";
    u32 dev = devnum::user_encoding(devnum::misc_major, devnum::qos_cpu_latency_minor);
    CHECK(syscall_call(sys_mknod, long(node), mode_char_device | 0600, dev) == 0);
    long fd = syscall_call(sys_open, long(node), open_read_write, 0);
    CHECK(fd >= 0);
    CHECK(value_of(fd) == latency_default);

    int ready[2], go[2];
    CHECK(syscall_call(sys_pipe, long(ready)) == 0 && syscall_call(sys_pipe, long(go)) == 0);
    long child = syscall_call(sys_fork);
    if (child == 0) {
        long mine = syscall_call(sys_open, long(node), open_read_write, 0);
        int bad = mine >= 0 && syscall_call(sys_write, mine, long("1f4"), 3) == 3 ? 0 : 1;
        if (syscall_call(sys_write, mine, long("000000001e\n\n"), 12) != -22) bad = 2;
        char c = 'r';
        syscall_call(sys_write, ready[1], long(&c), 1);
        syscall_call(sys_read, go[0], long(&c), 1);
        exit_process(bad);  // exit closes the file and so takes the request back
    }
    char c = 0;
    CHECK(syscall_call(sys_read, ready[0], long(&c), 1) == 1);
    CHECK(value_of(fd) == 0x1f4);
    CHECK(syscall_call(sys_write, go[1], long(&c), 1) == 1);
    int status = -1;
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    CHECK(value_of(fd) == latency_default);

    s32 binary = 77;
    CHECK(syscall_call(sys_write, fd, long(&binary), 4) == 4);
    CHECK(value_of(fd) == 77);
    CHECK(syscall_call(sys_write, fd, long("zz"), 2) == -22);
    CHECK(value_of(fd) == 77);

    child = syscall_call(sys_fork);
    if (child == 0) {
        syscall_call(sys_setuid, 1000);
        exit_process(syscall_call(sys_open, long(node), open_read_write, 0) == -13 ? 0 : 1);
    }
    CHECK(child > 0 && syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    syscall_call(sys_close, fd);
    exit_process(probe_exit_code());
}
