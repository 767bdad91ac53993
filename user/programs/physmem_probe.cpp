// Physical memory through /dev/mem, run as root in a mount name space of its own with the node
// made on /tmp: the VGA ROM's signature 0x55 0xaa at 0xc0000 read, seen through a shared
// mapping of its page, and through /proc/self/mem at that mapping (the raw-frame region's
// remote access); a RAM frame above 1 MB refused (-1) for reads, writes and mappings with
// nothing copied; positions at or past the physical width refused (-22); a user without the
// capability refused at the open (-1). Exits 42 when every check held, else with the line of
// the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_lseek = 19, sys_llseek = 140;
constexpr long new_mount_ns = 0x20000;
constexpr long open_read_write = 2;
constexpr u32 map_shared = 0x1;
constexpr unsigned char_device = 020000;

long map(u32 length, u32 prot, long fd, u32 page_offset) {
    return syscall_call(sys_mmap, 0, long(length), prot, map_shared, fd, long(page_offset));
}
bool is_error(long r) { return r < 0 && r > -4096; }

// The 64-bit position as the split seek call sets it: the call's result, the position kept.
long seek64(long fd, unsigned long long to, long long* at) {
    return syscall_call(sys_llseek, fd, long(to >> 32), long(to & 0xffffffffu), long(at), 0);
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mknod, long("/tmp/mem"), long(char_device | 0666), long((1 << 8) | 1)) == 0);
    long fd = syscall_call(sys_open, long("/tmp/mem"), open_read_write, 0);
    CHECK(fd >= 0);
    if (failed_line) return probe_exit_code();

    // The option ROM of the VGA card, read at its address.
    unsigned char sig[4] = {};
    CHECK(syscall_call(sys_lseek, fd, 0xc0000, 0) == 0xc0000);
    CHECK(syscall_call(sys_read, fd, long(sig), 3) == 3 && sig[0] == 0x55 && sig[1] == 0xaa && sig[2]);
    CHECK(syscall_call(sys_lseek, fd, 0, 1) == 0xc0003);
    // Its page mapped shared: the same bytes, and again through /proc/self/mem at the mapping.
    long m = map(4096, prot_read, fd, 0xc0);
    CHECK(!is_error(m));
    if (!is_error(m)) {
        const volatile unsigned char* rom = reinterpret_cast<const unsigned char*>(m);
        CHECK(rom[0] == 0x55 && rom[1] == 0xaa && rom[2] == sig[2]);
        CHECK(syscall_call(sys_mkdir, long("/tmp/proc"), 0755) == 0);
        CHECK(syscall_call(sys_mount, long("proc"), long("/tmp/proc"), long("proc"), 0, 0) == 0);
        long self = syscall_call(sys_open, long("/tmp/proc/self/mem"), 0, 0);
        CHECK(self >= 0);
        unsigned char peek[3] = {};
        CHECK(syscall_call(sys_lseek, self, m, 0) == m);
        CHECK(syscall_call(sys_read, self, long(peek), 3) == 3 && peek[0] == 0x55 && peek[1] == 0xaa &&
              peek[2] == sig[2]);
        syscall_call(sys_close, self);
        CHECK(syscall_call(sys_munmap, m, 4096) == 0);
    }

    // RAM the policy keeps out: a frame at 2 MB. Nothing is copied, the position stays.
    unsigned char buf[16];
    for (unsigned char& b : buf) b = 0xee;
    CHECK(syscall_call(sys_lseek, fd, 0x200000, 0) == 0x200000);
    CHECK(syscall_call(sys_read, fd, long(buf), 16) == -1 && buf[0] == 0xee);
    CHECK(syscall_call(sys_write, fd, long(buf), 16) == -1);
    CHECK(syscall_call(sys_lseek, fd, 0, 1) == 0x200000);
    // A read from the last allowed frame into a refused one copies nothing either.
    CHECK(syscall_call(sys_lseek, fd, 0x100ff8, 0) == 0x100ff8);
    CHECK(syscall_call(sys_read, fd, long(buf), 16) == -1 && buf[0] == 0xee);
    CHECK(map(4096, prot_read, fd, 0x200) == -1);
    // 64-bit positions: past the physical width the seek is refused.
    long long at = 0;
    CHECK(seek64(fd, 1ull << 52, &at) == -22);
    CHECK(seek64(fd, 0xc0000, &at) == 0 && at == 0xc0000);

    // Without capability 17 the open is refused, though the node's mode lets everyone in.
    long child = syscall_call(sys_fork);
    if (child == 0) {
        if (syscall_call(sys_setuid, 1000) != 0) exit_process(2);
        exit_process(syscall_call(sys_open, long("/tmp/mem"), 0, 0) == -1 ? 0 : 1);
    }
    int status = -1;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    syscall_call(sys_close, fd);
    return probe_exit_code();
}
