// Memory running out, seen from user space: three children hold 8, 24 and 4 MB of touched
// anonymous memory, then a fourth allocates without end. The 24 MB holder must die of the kill
// signal first, the allocator next (once it is the largest); the small holders live. Exits 42
// when that held, else with the line of the first check that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr u32 mb = 1u << 20;
constexpr u32 prot_rw = 3, map_private_anon = 0x22, map_no_reserve = 0x4000;
constexpr int sig_kill = 9;

void say(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    syscall_call(sys_write, 1, long(s), long(n));
}

void say_number(long v) {
    char buf[12];
    int i = 11;
    buf[i] = 0;
    if (v == 0) buf[--i] = '0';
    while (v > 0) {
        buf[--i] = char('0' + v % 10);
        v /= 10;
    }
    say(buf + i);
}

bool touch_megabytes(u32 count) {
    long a = syscall_call(sys_mmap, 0, long(count * mb), prot_rw, map_private_anon, -1, 0);
    if (a < 0 && a > -4096) return false;
    for (u32 off = 0; off < count * mb; off += 4096) reinterpret_cast<volatile char*>(a)[off] = 1;
    return true;
}

// A holder touches its memory, reports on the pipe and waits to be killed or released.
long holder(u32 megabytes, int ready_fd) {
    long pid = syscall_call(sys_fork);
    if (pid != 0) return pid;
    if (!touch_megabytes(megabytes)) exit_process(1);
    char c = 'r';
    syscall_call(sys_write, ready_fd, long(&c), 1);
    for (;;) {
        long ts[2] = {100, 0};
        syscall_call(sys_nanosleep, long(ts), 0);
    }
}

long dead_child(int* status) { return syscall_call(sys_wait4, -1, long(status), 0, 0); }

}  // namespace

int main(int, char**, char**) {
    int fds[2];
    CHECK(syscall_call(sys_pipe, long(fds)) == 0);
    long small = holder(8, fds[1]);
    long large = holder(24, fds[1]);
    long tiny = holder(4, fds[1]);
    for (int i = 0; i < 3; i++) {
        char c;
        CHECK(syscall_call(sys_read, fds[0], long(&c), 1) == 1);
    }
    say("oom probe: holders ready\n");
    long hungry = syscall_call(sys_fork);
    if (hungry == 0) {
        // Not charged against the commit limit: the pages run out, not the promise of them.
        long a = syscall_call(sys_mmap, 0, long(60 * mb), prot_rw, map_private_anon | map_no_reserve, -1, 0);
        if (a < 0 && a > -4096) exit_process(2);
        for (u32 off = 0;; off = (off + 4096) % (60 * mb)) reinterpret_cast<volatile char*>(a)[off] = 1;
    }
    int status = 0;
    long first = dead_child(&status);
    say("oom probe: first victim pid ");
    say_number(first);
    say(first == large ? " (the 24 MB holder)\n" : " (not the 24 MB holder)\n");
    CHECK(first == large);
    CHECK((status & 0x7f) == sig_kill);
    long second = dead_child(&status);
    say("oom probe: second victim pid ");
    say_number(second);
    say(second == hungry ? " (the allocator)\n" : " (not the allocator)\n");
    CHECK(second == hungry);
    CHECK((status & 0x7f) == sig_kill);
    // The small holders are still there.
    CHECK(syscall_call(sys_kill, small, 0) == 0);
    CHECK(syscall_call(sys_kill, tiny, 0) == 0);
    syscall_call(sys_kill, small, sig_kill);
    syscall_call(sys_kill, tiny, sig_kill);
    dead_child(&status);
    dead_child(&status);
    if (!failed_line) say("oom probe: the largest task died each time\n");
    return probe_exit_code();
}
