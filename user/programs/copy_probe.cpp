// A copy larger than memory: mounts the ext2 volume of the second IDE disk on /mnt, writes a
// 200 MB /mnt/src in 64 KB pieces, copies it to /mnt/dst, syncs and reads /mnt/dst back
// against the pattern. In a 64 MB machine the page cache must give back clean pages and send
// dirty ones to the disk as it goes. Then the two copiers the host put on the volume (a static
// busybox and Debian's cp with its loader and libraries) copy /src again, each inside the
// volume as its root. Exits 42 when every check held, else with the line of the first check
// that failed; the host then compares the disk's /dst, /dst-busybox and /dst-debian with the
// pattern.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr u32 total_bytes = 200u << 20;
constexpr u32 piece = 64u << 10;
constexpr long o_rdonly = 0, o_wronly = 1, o_creat = 0100, o_trunc = 01000;

char buffer[piece];
char copy_buffer[piece];

// Block b (4096 bytes) holds (j + 13 b) & 255 at offset j, its first four bytes b itself.
void pattern_fill(char* out, u32 offset, u32 length) {
    for (u32 at = 0; at < length; at += 4096) {
        u32 b = (offset + at) >> 12;
        for (u32 j = 0; j < 4096; j++) out[at + j] = char((j + 13 * b) & 255);
        out[at + 0] = char(b);
        out[at + 1] = char(b >> 8);
        out[at + 2] = char(b >> 16);
        out[at + 3] = char(b >> 24);
    }
}

// "copy probe: <what> <n><unit>\n" on the console.
void say(const char* what, u32 n, const char* unit) {
    char line[64] = "copy probe: ";
    u32 at = 12;
    for (const char* w = what; *w && at < 40; w++) line[at++] = *w;
    line[at++] = ' ';
    char digits[12];
    int d = 0;
    do {
        digits[d++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    while (d) line[at++] = digits[--d];
    for (const char* u = unit; *u && at < 62; u++) line[at++] = *u;
    line[at++] = '\n';
    syscall_call(sys_write, 1, long(line), long(at));
}

// A line every 16 MB keeps the serial log alive through a long copy under emulation.
void progress(const char* what, u32 offset) {
    if (offset % (16u << 20)) return;
    say(what, offset >> 20, " MB");
}

bool full_write(long fd, const char* p, u32 n) {
    while (n) {
        long w = syscall_call(sys_write, fd, long(p), long(n));
        if (w <= 0) return false;
        p += w;
        n -= u32(w);
    }
    return true;
}

long full_read(long fd, char* p, u32 n) {
    u32 got = 0;
    while (got < n) {
        long r = syscall_call(sys_read, fd, long(p + got), long(n - got));
        if (r < 0) return r;
        if (r == 0) break;
        got += u32(r);
    }
    return long(got);
}

constexpr long sys_chroot = 61;

// Runs argv[0] with the volume as its root; its wait status.
long run_rooted(const char* const* argv) {
    static const char* const envp[] = {"PATH=/bin", nullptr};
    long pid = syscall_call(sys_fork);
    if (pid == 0) {
        if (syscall_call(sys_chroot, long("/mnt")) || syscall_call(sys_chdir, long("/"))) exit_process(126);
        syscall_call(sys_execve, long(argv[0]), long(argv), long(envp));
        exit_process(127);
    }
    if (pid < 0) return pid;
    // A copier writes nothing while it works: a line every 30 s keeps the serial log alive.
    constexpr long no_hang = 1;
    struct {
        long seconds, nanoseconds;
    } second = {1, 0};
    for (u32 waited = 1;; waited++) {
        int status = -1;
        long r = syscall_call(sys_wait4, pid, long(&status), no_hang, 0);
        if (r == pid) return status;
        if (r < 0) return r;
        syscall_call(sys_nanosleep, long(&second), 0);
        if (waited % 30 == 0) syscall_call(sys_write, 1, long("copy probe: still copying\n"), 26);
    }
}

int run() {
    CHECK(syscall_call(sys_mount, long("/dev/hdb"), long("/mnt"), long("ext2"), 0, 0) == 0);
    long src = syscall_call(sys_open, long("/mnt/src"), o_wronly | o_creat | o_trunc, 0644);
    CHECK(src >= 0);
    for (u32 off = 0; off < total_bytes && src >= 0; off += piece) {
        progress("written", off);
        pattern_fill(buffer, off, piece);
        if (!full_write(src, buffer, piece)) {
            CHECK(false);
            break;
        }
    }
    CHECK(syscall_call(sys_close, src) == 0);

    src = syscall_call(sys_open, long("/mnt/src"), o_rdonly, 0);
    long dst = syscall_call(sys_open, long("/mnt/dst"), o_wronly | o_creat | o_trunc, 0644);
    CHECK(src >= 0 && dst >= 0);
    u32 copied = 0;
    for (;;) {
        long n = full_read(src, copy_buffer, piece);
        if (n <= 0) {
            CHECK(n == 0);
            break;
        }
        if (!full_write(dst, copy_buffer, u32(n))) {
            CHECK(false);
            break;
        }
        copied += u32(n);
        progress("copied", copied);
    }
    CHECK(copied == total_bytes);
    CHECK(syscall_call(sys_close, src) == 0);
    CHECK(syscall_call(sys_close, dst) == 0);
    syscall_call(sys_sync);

    dst = syscall_call(sys_open, long("/mnt/dst"), o_rdonly, 0);
    CHECK(dst >= 0);
    u32 checked = 0;
    bool same = true;
    for (u32 off = 0; off < total_bytes && dst >= 0; off += piece) {
        progress("checked", off);
        if (full_read(dst, copy_buffer, piece) != long(piece)) {
            same = false;
            break;
        }
        pattern_fill(buffer, off, piece);
        for (u32 i = 0; i < piece; i++)
            if (buffer[i] != copy_buffer[i]) same = false;
        if (!same) break;
        checked += piece;
    }
    CHECK(same && checked == total_bytes);
    CHECK(syscall_call(sys_close, dst) == 0);

    static const char* const busybox_cp[] = {"/bin/busybox", "cp", "/src", "/dst-busybox", nullptr};
    static const char* const debian_cp[] = {"/bin/cp", "/src", "/dst-debian", nullptr};
    long status = run_rooted(busybox_cp);
    say("busybox cp: wait status", u32(status), "");
    CHECK(status == 0);
    status = run_rooted(debian_cp);
    say("Debian cp: wait status", u32(status), "");
    CHECK(status == 0);
    syscall_call(sys_sync);
    return probe_exit_code();
}

}  // namespace

int main(int, char**, char**) { return run(); }
