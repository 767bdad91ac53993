// The inode flag requests on a file of an extent-mapped volume: `flag_request_probe FILE`
// reads FILE's flags (the extents flag must be set), asks for them without the extents flag
// (refused with -95: a file never leaves extents through this request, and nothing else
// changes), and hands the requests a pointer outside the program (-14). Exits 0 when every
// check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long get_flags = 0x80046601, set_flags = 0x40046602;
constexpr u32 flag_extents = 0x80000, flag_no_dump = 0x40;
constexpr long bad_address = 0xc0001000;

void say(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    syscall_call(sys_write, 1, long(s), long(n));
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc != 2) {
        say("usage: flag_request_probe FILE\n");
        return 2;
    }
    long fd = syscall_call(sys_open, long(argv[1]), 0, 0);
    CHECK(fd >= 0);
    if (fd < 0) return failed_line;
    u32 flags = 0;
    CHECK(syscall_call(sys_ioctl, fd, get_flags, long(&flags)) == 0);
    CHECK(flags & flag_extents);
    const u32 before = flags;
    // Without the extents flag, and asking for no-dump at the same time: refused as a whole.
    u32 asked = (flags & ~flag_extents) | flag_no_dump;
    CHECK(syscall_call(sys_ioctl, fd, set_flags, long(&asked)) == -95);
    u32 after = 0;
    CHECK(syscall_call(sys_ioctl, fd, get_flags, long(&after)) == 0);
    CHECK(after == before);
    CHECK(syscall_call(sys_ioctl, fd, get_flags, bad_address) == -14);
    CHECK(syscall_call(sys_ioctl, fd, set_flags, bad_address) == -14);
    syscall_call(sys_close, fd);
    if (!failed_line) say("flag request probe: ok\n");
    return failed_line;
}
