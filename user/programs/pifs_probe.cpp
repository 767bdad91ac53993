// The process-information file system from user space, in a mount name space of its own: the
// page-frame map of a touched page names a frame whose map count is 2 while a fork shares it;
// a mount under a shared mount appears under its bind; the detailed mount view's poll reports
// the change; a child's mount name space is joined through its namespace file; the pipe size
// limit written as a tunable binds an ordinary user's pipe resize. Exits 42 when
// every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_lseek = 19, sys_unshare = 310, sys_setns = 346;
constexpr long new_mount_ns = 0x20000, bind = 0x1000, shared = 0x100000;
constexpr long open_create_write = 0101;

alignas(4096) volatile char touched[4096];

long open_read(const char* path) { return syscall_call(sys_open, long(path), 0, 0); }

// One 64-bit word at index of a page-frame file.
bool word_at(const char* path, u32 index, u32* low, u32* high) {
    long fd = open_read(path);
    if (fd < 0) return false;
    u32 w[2] = {0, 0};
    bool ok = syscall_call(sys_lseek, fd, long(index * 8), 0) == long(index * 8) &&
              syscall_call(sys_read, fd, long(w), 8) == 8;
    syscall_call(sys_close, fd);
    *low = w[0];
    *high = w[1];
    return ok;
}

bool exists(const char* path) {
    long fd = open_read(path);
    if (fd < 0) return false;
    syscall_call(sys_close, fd);
    return true;
}

// Writes text to a file: true when the whole text went.
bool write_text(const char* path, const char* text, long length) {
    long fd = syscall_call(sys_open, long(path), 1, 0);
    if (fd < 0) return false;
    bool ok = syscall_call(sys_write, fd, long(text), length) == length;
    syscall_call(sys_close, fd);
    return ok;
}

constexpr long pipe_size_set = 1031;

struct poll_record {
    int fd;
    short events, revents;
};

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/proc"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("proc"), long("/tmp/proc"), long("proc"), 0, 0) == 0);
    if (failed_line) return failed_line;

    // A page shared by fork: present in the map, counted twice.
    touched[0] = 1;
    u32 low = 0, high = 0;
    CHECK(word_at("/tmp/proc/self/pagemap", u32(uptr(touched) >> 12), &low, &high));
    CHECK((high >> 24) == 0x86 && low != 0);
    int ready[2], done[2];
    CHECK(syscall_call(sys_pipe, long(ready)) == 0 && syscall_call(sys_pipe, long(done)) == 0);
    long child = syscall_call(sys_fork);
    if (child == 0) {
        char c = 'r';
        syscall_call(sys_write, ready[1], long(&c), 1);
        syscall_call(sys_read, done[0], long(&c), 1);
        exit_process(0);
    }
    char c;
    CHECK(syscall_call(sys_read, ready[0], long(&c), 1) == 1);
    u32 count = 0, count_high = 0;
    CHECK(word_at("/tmp/proc/kpagecount", low, &count, &count_high));
    CHECK(count == 2 && count_high == 0);
    syscall_call(sys_write, done[1], long(&c), 1);
    int status = 0;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);

    // Propagation to a shared mount's bind, seen by a poll of the detailed view.
    CHECK(syscall_call(sys_mkdir, long("/tmp/a"), 0755) == 0 && syscall_call(sys_mkdir, long("/tmp/b"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/a"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, 0, long("/tmp/a"), 0, shared, 0) == 0);
    CHECK(syscall_call(sys_mount, long("/tmp/a"), long("/tmp/b"), 0, bind, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/a/sub"), 0755) == 0);
    long view = open_read("/tmp/proc/self/mountinfo");
    CHECK(view >= 0);
    poll_record p = {int(view), 2, 0};
    CHECK(syscall_call(sys_poll, long(&p), 1, 0) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/a/sub"), long("ramstore"), 0, 0) == 0);
    p.revents = 0;
    CHECK(syscall_call(sys_poll, long(&p), 1, 0) == 1 && (p.revents & 2));
    p.revents = 0;
    CHECK(syscall_call(sys_poll, long(&p), 1, 0) == 0);  // reported once
    syscall_call(sys_close, view);
    long f = syscall_call(sys_open, long("/tmp/a/sub/mark"), open_create_write, 0644);
    CHECK(f >= 0);
    syscall_call(sys_close, f);
    CHECK(exists("/tmp/b/sub/mark"));

    // Joining a child's mount name space by descriptor shows its mount.
    CHECK(syscall_call(sys_pipe, long(ready)) == 0 && syscall_call(sys_pipe, long(done)) == 0);
    child = syscall_call(sys_fork);
    if (child == 0) {
        char r = 'r';
        bool ok = syscall_call(sys_unshare, new_mount_ns) == 0 &&
                  syscall_call(sys_mkdir, long("/tmp/only_child"), 0755) == 0 &&
                  syscall_call(sys_mount, long("none"), long("/tmp/only_child"), long("ramstore"), 0, 0) == 0;
        long m = syscall_call(sys_open, long("/tmp/only_child/here"), open_create_write, 0644);
        if (!ok || m < 0) r = 'x';
        syscall_call(sys_write, ready[1], long(&r), 1);
        syscall_call(sys_read, done[0], long(&r), 1);
        exit_process(0);
    }
    CHECK(syscall_call(sys_read, ready[0], long(&c), 1) == 1 && c == 'r');
    CHECK(!exists("/tmp/only_child/here"));
    char ns_path[40] = "/tmp/proc/";
    int at = 10;
    char digits[12];
    int n = 0;
    for (long v = child; v; v /= 10) digits[n++] = char('0' + v % 10);
    while (n) ns_path[at++] = digits[--n];
    const char* tail = "/ns/mnt";
    for (int i = 0; tail[i]; i++) ns_path[at++] = tail[i];
    ns_path[at] = 0;
    long ns = open_read(ns_path);
    CHECK(ns >= 0);
    CHECK(syscall_call(sys_setns, ns, new_mount_ns) == 0);
    CHECK(exists("/tmp/only_child/here"));
    syscall_call(sys_write, done[1], long(&c), 1);
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);

    // The pipe size limit written as a tunable binds an ordinary user's pipe resize.
    CHECK(write_text("/tmp/proc/sys/fs/pipe_size_limit", "8192\n", 5));
    child = syscall_call(sys_fork);
    if (child == 0) {
        int p[2];
        bool ok = syscall_call(sys_setuid, 1000) == 0 && syscall_call(sys_pipe, long(p)) == 0 &&
                  syscall_call(sys_fcntl, p[0], pipe_size_set, 16384) == -1 &&
                  syscall_call(sys_fcntl, p[0], pipe_size_set, 8192) == 8192;
        exit_process(ok ? 0 : 1);
    }
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child && status == 0);
    CHECK(write_text("/tmp/proc/sys/fs/pipe_size_limit", "1048576", 7));
    return failed_line ? failed_line : 42;
}
