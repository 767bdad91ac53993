// File locks between two processes on an in-memory file system mounted on /mnt:
//   `file_lock_probe range`   byte-range locks: a refusal naming the holder, a wait ended by the
//                             unlock, a crossed wait refused as a deadlock, a handled signal
//                             ending a wait with -4, any close dropping the process's locks, a
//                             forked child owning none of them;
//   `file_lock_probe whole`   whole-file locks shared through dup and fork, refused to another
//                             open without waiting;
//   `file_lock_probe lease`   a write open of a read-leased file signals the holder (29) and goes
//                             on once the holder lets go; a non-blocking one is refused with -11;
//   `file_lock_probe mandatory` mandatory locks on a mount with the mandatory-lock flag: another
//                             process's non-blocking write into a locked range gives -11.
//   `file_lock_probe xattr`   extended attributes on the same mount: trusted names round-trip as
//                             root and give -61 to read, -1 to write for user 1000; security
//                             names are refused to that user; user names are not kept (-95).
// Exit code 42 when every check held, else the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long open_read = 0, open_write = 1, open_read_write = 2, open_create = 0x40, open_non_blocking = 0x800;
constexpr long get64 = 12, set64 = 13, set_wait64 = 14;
constexpr long set_lease = 0x400, get_lease = 0x401;
constexpr s16 rd = 0, wr = 1, un = 2;
constexpr int sig_io = 29;
const char* const file_name = "/mnt/locked";

struct lock64 {
    s16 type, whence;
    s64 start, length;
    s32 pid;
} __attribute__((packed));

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

long lock(long fd, long command, s16 type, s64 start, s64 length, lock64* out = nullptr) {
    lock64 d = {type, 0, start, length, 0};
    long r = syscall_call(sys_fcntl64, fd, command, long(&d));
    if (out) *out = d;
    return r;
}

void nap(long ms) {
    long t[2] = {ms / 1000, (ms % 1000) * 1000000};
    syscall_call(sys_nanosleep, long(t), 0);
}

long open_file(long flags) { return syscall_call(sys_open, long(file_name), flags, 0644); }

// Runs fn in a child; its exit code (fn's result) or -1.
template <class F>
long child(F fn) {
    long pid = syscall_call(sys_fork);
    if (pid == 0) exit_process(fn());
    return pid;
}

long reap(long pid) {
    u32 status = 0;
    if (syscall_call(sys_wait4, pid, long(&status), 0, 0) != pid) return -1;
    return (status & 0x7f) ? -2 : long(status >> 8);
}

long install(int sig, void (*handler)(int), u32 flags) {
    signal_action a = {u32(uptr(handler)), flags, 0, 0};
    return syscall_call(sys_sigaction, sig, long(&a), 0, 8);
}

volatile int hits;
void count_hit(int) { hits = hits + 1; }

void byte_ranges() {
    long fd = open_file(open_read_write | open_create);
    CHECK(fd >= 0);
    long me = syscall_call(sys_getpid);
    CHECK(lock(fd, set64, wr, 0, 100) == 0);
    int sync[2];
    CHECK(syscall_call(sys_pipe, long(sync)) == 0);
    // Another process: refused with the holder and its range named; its own unlock of
    // everything leaves the parent's lock; its wait ends with the parent's unlock.
    long c = child([&] {
        long f = open_file(open_read_write);
        lock64 d;
        if (lock(f, set64, wr, 50, 10) != -11) return 1;
        if (lock(f, get64, rd, 50, 10, &d) != 0 || d.type != wr || d.pid != me || d.start != 0 || d.length != 100)
            return 2;
        if (lock(fd, set64, un, 0, 0) != 0) return 3;   // the shared descriptor: still none of its own
        if (lock(f, set64, wr, 99, 1) != -11) return 4;
        syscall_call(sys_write, sync[1], long("w"), 1);
        if (lock(f, set_wait64, wr, 10, 1) != 0) return 5;
        return 0;
    });
    char b;
    CHECK(syscall_call(sys_read, sync[0], long(&b), 1) == 1);
    nap(50);
    CHECK(lock(fd, set64, un, 0, 0) == 0);
    CHECK(reap(c) == 0);
    // The crossed wait: the parent holds 0 and waits for the child's 1; the child's wait for 0
    // is refused.
    CHECK(lock(fd, set64, wr, 0, 1) == 0);
    c = child([&] {
        long f = open_file(open_read_write);
        if (lock(f, set64, wr, 1, 1) != 0) return 1;
        syscall_call(sys_write, sync[1], long("w"), 1);
        nap(100);
        if (lock(f, set_wait64, wr, 0, 1) != -35) return 2;
        return 0;   // its end drops byte 1 and the parent goes on
    });
    CHECK(syscall_call(sys_read, sync[0], long(&b), 1) == 1);
    CHECK(lock(fd, set_wait64, wr, 1, 1) == 0);
    CHECK(reap(c) == 0);
    // A handled signal without the restart flag ends the wait with -4.
    c = child([&] {
        install(sig_usr1, count_hit, 0);
        long f = open_file(open_read_write);
        syscall_call(sys_write, sync[1], long("w"), 1);
        long r = lock(f, set_wait64, wr, 0, 1);
        return r == -4 && hits == 1 ? 0 : 1;
    });
    CHECK(syscall_call(sys_read, sync[0], long(&b), 1) == 1);
    nap(50);
    syscall_call(sys_kill, c, sig_usr1);
    CHECK(reap(c) == 0);
    // Closing any descriptor of the file drops every lock the process holds on it.
    long other = open_file(open_read);
    CHECK(other >= 0);
    syscall_call(sys_close, other);
    c = child([&] {
        long f = open_file(open_read_write);
        return lock(f, set64, wr, 0, 2) == 0 ? 0 : 1;
    });
    CHECK(reap(c) == 0);
    syscall_call(sys_close, fd);
}

void whole_file() {
    long fd = open_file(open_read_write | open_create);
    CHECK(fd >= 0);
    long dup = syscall_call(sys_fcntl, fd, 0, 0);
    CHECK(syscall_call(sys_whole_file_lock, fd, 2) == 0);
    CHECK(syscall_call(sys_whole_file_lock, dup, 2 | 4) == 0);   // the same open file
    long c = child([&] {
        if (syscall_call(sys_whole_file_lock, fd, 2 | 4) != 0) return 1;   // shared by fork
        long f = open_file(open_read);
        if (syscall_call(sys_whole_file_lock, f, 1 | 4) != -11) return 2;
        return 0;
    });
    CHECK(reap(c) == 0);
    // Only the last close of the open file lets it go.
    syscall_call(sys_close, dup);
    c = child([&] {
        long f = open_file(open_read);
        return syscall_call(sys_whole_file_lock, f, 1 | 4) == -11 ? 0 : 1;
    });
    CHECK(reap(c) == 0);
    syscall_call(sys_close, fd);
    c = child([&] {
        long f = open_file(open_read);
        return syscall_call(sys_whole_file_lock, f, 1 | 4) == 0 ? 0 : 1;
    });
    CHECK(reap(c) == 0);
}

void lease() {
    long made = open_file(open_write | open_create);
    syscall_call(sys_close, made);
    long fd = open_file(open_read);
    CHECK(fd >= 0);
    CHECK(install(sig_io, count_hit, sa_restart) == 0);
    hits = 0;
    CHECK(syscall_call(sys_fcntl, fd, set_lease, 0) == 0);
    CHECK(syscall_call(sys_fcntl, fd, get_lease, 0) == 0);
    long c = child([&] {
        if (open_file(open_write | open_non_blocking) != -11) return 1;
        long f = open_file(open_write);
        return f >= 0 ? 0 : 2;
    });
    // The child's first open already asked: the lease is breaking towards unlock.
    for (int i = 0; i < 200 && hits < 1; i++) nap(10);
    CHECK(hits >= 1);
    CHECK(syscall_call(sys_fcntl, fd, get_lease, 0) == 2);
    nap(50);
    CHECK(syscall_call(sys_fcntl, fd, set_lease, 2) == 0);
    CHECK(reap(c) == 0);
    CHECK(syscall_call(sys_fcntl, fd, get_lease, 0) == 2);
    syscall_call(sys_close, fd);
}

void mandatory() {
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/mnt"), long("ramstore"), 0x40, 0) == 0);
    long fd = syscall_call(sys_open, long(file_name), open_read_write | open_create, 02644);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_write, fd, long("0123456789abcdefghij"), 20) == 20);
    CHECK(lock(fd, set64, wr, 0, 10) == 0);
    long c = child([&] {
        long f = open_file(open_read_write | open_non_blocking);
        char b[4];
        if (syscall_call(sys_write, f, long("xx"), 2) != -11) return 1;
        if (syscall_call(sys_read, f, long(b), 4) != -11) return 2;
        syscall_call(sys_fcntl, f, 4, 0);   // blocking again
        if (syscall_call(sys_write, f, long("xx"), 2) != 2) return 3;   // waits for the unlock
        return 0;
    });
    nap(100);
    CHECK(lock(fd, set64, un, 0, 0) == 0);
    CHECK(reap(c) == 0);
    syscall_call(sys_close, fd);
}

void attributes() {
    long fd = open_file(open_write | open_create);
    CHECK(fd >= 0);
    syscall_call(sys_close, fd);
    char value[16] = {};
    CHECK(syscall_call(sys_xattr_set, long(file_name), long("trusted.colour"), long("blue"), 4, 0) == 0);
    CHECK(syscall_call(sys_xattr_get, long(file_name), long("trusted.colour"), long(value), sizeof value) == 4);
    CHECK(same(value, "blue"));
    CHECK(syscall_call(sys_xattr_set, long(file_name), long("trusted.colour"), long("red"), 3, 1) == -17);
    CHECK(syscall_call(sys_xattr_set, long(file_name), long("security.tag"), long("t"), 1, 0) == 0);
    CHECK(syscall_call(sys_xattr_set, long(file_name), long("user.note"), long("n"), 1, 0) == -95);
    CHECK(syscall_call(sys_xattr_set, long(file_name), long("trusted.x"), long("v"), 1, 4) == -22);
    CHECK(syscall_call(sys_xattr_set, long(file_name), long(""), long("v"), 1, 0) == -34);
    CHECK(syscall_call(sys_xattr_set, long(file_name), long("trusted.big"), long(value), 65537, 0) == -7);
    long c = child([&] {
        if (syscall_call(sys_setuid_narrow, 1000) != 0) return 1;
        char v[16];
        if (syscall_call(sys_xattr_get, long(file_name), long("trusted.colour"), long(v), sizeof v) != -61) return 2;
        if (syscall_call(sys_xattr_set, long(file_name), long("trusted.colour"), long("x"), 1, 0) != -1) return 3;
        if (syscall_call(sys_xattr_set, long(file_name), long("security.tag"), long("u"), 1, 0) != -1) return 4;
        if (syscall_call(sys_xattr_remove, long(file_name), long("security.tag")) != -1) return 5;
        return 0;
    });
    CHECK(reap(c) == 0);
    CHECK(syscall_call(sys_xattr_remove, long(file_name), long("trusted.colour")) == 0);
    CHECK(syscall_call(sys_xattr_get, long(file_name), long("trusted.colour"), long(value), sizeof value) == -61);
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    if (syscall_call(sys_mount, long("none"), long("/mnt"), long("ramstore"), 0, 0) != 0) return 2;
    if (same(argv[1], "range")) byte_ranges();
    else if (same(argv[1], "whole")) whole_file();
    else if (same(argv[1], "lease")) lease();
    else if (same(argv[1], "mandatory")) mandatory();
    else if (same(argv[1], "xattr")) attributes();
    else return 3;
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    return probe_exit_code();
}
