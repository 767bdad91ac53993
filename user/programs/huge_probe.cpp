// Huge pages from a user program: sizes the pool through the tunable and the pool's attribute
// file, mounts the huge-page file system with a size limit, maps a file of it and an anonymous
// huge mapping, writes and reads them, forks with copy-on-write on both sides, reads the
// mapping's page sizes from its details, reads a file into the huge buffer with direct I/O,
// unmaps and changes protection on 2 MB bounds (and is refused inside a huge page), locks,
// truncates, and takes SIGBUS for a fault past the file's end and on an exhausted pool. The
// summary's free count is back at the total at the end, and the pool is emptied again. Exits
// 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_mlock = 150, sys_pread = 180;
constexpr long new_mount_ns = 0x20000;
constexpr long open_read_write = 2, open_create = 0x40, open_write_only = 1, open_direct = 0x4000;
constexpr long map_shared = 1, map_no_reserve = 0x4000,
               map_huge = 0x40000;
constexpr u32 mb2 = 0x200000;

bool is_error(long r) { return r < 0 && r > -4096; }

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

bool has_text(const char* text, const char* part) {
    for (; *text; text++) {
        const char* a = text;
        const char* b = part;
        while (*b && *a == *b) a++, b++;
        if (!*b) return true;
    }
    return false;
}

long read_text(const char* path, char* out, long room) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_read, fd, long(out), room - 1);
    syscall_call(sys_close, fd);
    out[n > 0 ? n : 0] = 0;
    return n;
}

long write_text(const char* path, const char* text) {
    long fd = syscall_call(sys_open, long(path), open_write_only, 0);
    if (fd < 0) return fd;
    long len = 0;
    while (text[len]) len++;
    long n = syscall_call(sys_write, fd, long(text), len);
    syscall_call(sys_close, fd);
    return n;
}

// The number after "name:" in the memory summary, or -1.
long summary_value(const char* name) {
    static char text[4096];
    if (read_text("/tmp/proc/meminfo", text, sizeof text) <= 0) return -1;
    for (char* p = text; *p; p++) {
        const char* n = name;
        char* q = p;
        while (*n && *q == *n) q++, n++;
        if (*n || *q != ':') continue;
        q++;
        while (*q == ' ') q++;
        long v = 0;
        while (*q >= '0' && *q <= '9') v = v * 10 + (*q++ - '0');
        return v;
    }
    return -1;
}

long map(long length, long flags, long fd = -1, long at = 0, long prot = prot_read | prot_write) {
    return syscall_call(sys_mmap, at, length, prot, flags, fd, 0);
}

// Runs fn in a child: its wait status.
int in_child(int (*fn)(long), long arg) {
    long pid = syscall_call(sys_fork);
    if (pid == 0) exit_process(fn(arg));
    int status = -1;
    if (pid < 0 || syscall_call(sys_wait4, pid, long(&status), 0, 0) != pid) return -1;
    return status;
}

int child_cow(long at) {
    volatile char* p = reinterpret_cast<volatile char*>(at);
    if (p[0] != 'P' || p[mb2 + 7] != 'Q') return 1;
    p[0] = 'c';  // the child's own copy from here on
    return p[0] == 'c' ? 0 : 2;
}

int child_touch(long at) {
    volatile char* p = reinterpret_cast<volatile char*>(at);
    p[0] = 1;
    return 0;
}

int child_touch_all(long at) {
    volatile char* p = reinterpret_cast<volatile char*>(at);
    for (u32 i = 0; i < 16; i++) p[i * mb2] = 1;
    return 0;
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    static const char* const dirs[] = {"/tmp/proc", "/tmp/sys", "/tmp/huge"};
    for (const char* d : dirs) CHECK(syscall_call(sys_mkdir, long(d), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("proc"), long("/tmp/proc"), long("proc"), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/sys"), long(kofs_type_name), 0, 0) == 0);
    if (failed_line) return probe_exit_code();

    // The pool through the tunable, then through the attribute file.
    const char* tunable = "/tmp/proc/sys/vm/huge_pages_total";
    const char* attr = "/tmp/sys/kernel/mm/huge_pages/pool-2048kB/total";
    char text[64];
    CHECK(write_text(tunable, "16\n") == 3);
    CHECK(read_text(tunable, text, sizeof text) > 0 && same(text, "16\n"));
    CHECK(write_text(tunable, "junk") == -22);
    CHECK(write_text(attr, "12") == 2);
    CHECK(read_text(attr, text, sizeof text) > 0 && same(text, "12\n"));
    CHECK(write_text(attr, "12x") == -22);
    CHECK(read_text("/tmp/sys/kernel/mm/huge_pages/pool-2048kB/free", text, sizeof text) > 0 && same(text, "12\n"));
    CHECK(summary_value("HugePages_Total") == 12 && summary_value("HugePages_Free") == 12);
    CHECK(summary_value("Hugepagesize") == 2048);
    if (failed_line) return probe_exit_code();

    // The file system: junk options and a zero limit refused, then an 8-page mount.
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/huge"), long("hugepagefs"), 0, long("size=0")) == -22);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/huge"), long("hugepagefs"), 0, long("bogus=1")) == -22);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/huge"), long("hugepagefs"), 0, long("size=16M,mode=0770")) == 0);
    long fd = syscall_call(sys_open, long("/tmp/huge/data"), open_read_write | open_create, 0600);
    CHECK(fd >= 0);
    if (failed_line) return probe_exit_code();
    CHECK(map(mb2 + 4096, map_shared, fd) == -22);
    CHECK(map(mb2, map_shared | map_fixed, fd, 0x50001000) == -22);
    CHECK(map(10 * long(mb2), map_shared, fd) == -28);  // beyond the mount's 8 pages
    long file_at = map(4 * long(mb2), map_shared, fd);
    CHECK(!is_error(file_at) && (file_at & (mb2 - 1)) == 0);
    if (failed_line) return probe_exit_code();
    CHECK(summary_value("HugePages_Rsvd") == 4);
    char* f = reinterpret_cast<char*>(file_at);
    for (u32 i = 0; i < 4; i++) f[i * mb2 + 100] = char('A' + i);
    CHECK(summary_value("HugePages_Free") == 8 && summary_value("HugePages_Rsvd") == 0);
    char got[4] = {};
    for (u32 i = 0; i < 4; i++) CHECK(syscall_call(sys_pread, fd, long(&got[i]), 1, long(i * mb2 + 100), 0) == 1);
    CHECK(got[0] == 'A' && got[3] == 'D');

    // Anonymous huge pages: a private mapping reserved now, copied on write on both sides.
    long anon_at = map(2 * long(mb2), map_private | map_anonymous | map_huge);
    CHECK(!is_error(anon_at));
    if (failed_line) return probe_exit_code();
    CHECK(summary_value("HugePages_Rsvd") == 2);
    char* a = reinterpret_cast<char*>(anon_at);
    a[0] = 'P';
    a[mb2 + 7] = 'Q';
    // The page-frame map: the base pages of a huge page are consecutive frames.
    long frames = syscall_call(sys_open, long("/tmp/proc/self/pagemap"), 0, 0);
    CHECK(frames >= 0);
    unsigned long long words[2] = {};
    CHECK(syscall_call(sys_pread, frames, long(words), 16, long(u32(anon_at) / 4096 * 8), 0) == 16);
    constexpr unsigned long long frame_mask = (1ull << 55) - 1;
    CHECK((words[0] >> 63) && (words[1] >> 63) && (words[1] & frame_mask) == (words[0] & frame_mask) + 1);
    syscall_call(sys_close, frames);
    CHECK(in_child(child_cow, anon_at) == 0);
    CHECK(a[0] == 'P');
    a[0] = 'p';  // the parent's page has one mapping again: written in place
    CHECK(a[0] == 'p' && a[mb2 + 7] == 'Q');
    // A second private mapping beyond what the pool can promise is refused at map time.
    CHECK(map(8 * long(mb2), map_private | map_anonymous | map_huge) == -12);
    // The task's mapping details give the huge mapping's page sizes.
    static char details[16384];
    CHECK(read_text("/tmp/proc/self/smaps", details, sizeof details) > 0 &&
          has_text(details, "KernelPageSize:     2048 kB\nMMUPageSize:        2048 kB\n"));
    // Direct I/O into the huge buffer, across the bound of its two huge pages (the pins take
    // base pages of both entries): the bytes equal a buffered read's.
    long direct = syscall_call(sys_open, long("/bin/huge_probe"), open_direct, 0);
    long buffered = syscall_call(sys_open, long("/bin/huge_probe"), 0, 0);
    CHECK(direct >= 0 && buffered >= 0);
    static char expected[8192];
    char* across = a + mb2 - 4096;
    CHECK(syscall_call(sys_pread, direct, long(across), 8192, 4096, 0) == 8192);
    CHECK(syscall_call(sys_pread, buffered, long(expected), 8192, 4096, 0) == 8192);
    bool equal = true;
    for (u32 i = 0; i < 8192; i++) equal &= across[i] == expected[i];
    CHECK(equal);
    syscall_call(sys_close, direct);
    syscall_call(sys_close, buffered);

    // Shape changes: on 2 MB bounds they work, inside a huge page they are refused.
    CHECK(syscall_call(sys_mprotect, file_at + 4096, 4096, prot_read) == -22);
    CHECK(syscall_call(sys_munmap, file_at + mb2 + 4096, 4096) == -22);
    CHECK(syscall_call(sys_mprotect, file_at, mb2, prot_read) == 0);
    CHECK(syscall_call(sys_mprotect, file_at, mb2, prot_read | prot_write) == 0);
    CHECK(f[100] == 'A');
    CHECK(syscall_call(sys_mlock, file_at, 4 * long(mb2)) == 0);
    CHECK(syscall_call(sys_munmap, file_at + 3 * long(mb2), mb2) == 0);
    CHECK(f[2 * mb2 + 100] == 'C');

    // Truncation: only to whole huge pages; a fault past the new end is a bus error.
    CHECK(syscall_call(sys_ftruncate, fd, long(mb2 + 4096)) == -22);
    CHECK(syscall_call(sys_ftruncate, fd, long(mb2)) == 0);
    CHECK((in_child(child_touch, file_at + mb2) & 0x7f) == 7);
    CHECK(f[100] == 'A');
    CHECK(syscall_call(sys_munmap, file_at, 3 * long(mb2)) == 0);

    // No promise (no-reserve) and more pages than the pool has: the fault that finds it empty
    // is a bus error, not an out-of-memory kill.
    long loose = map(16 * long(mb2), map_private | map_anonymous | map_huge | map_no_reserve);
    CHECK(!is_error(loose));
    if (!is_error(loose)) {
        CHECK((in_child(child_touch_all, loose) & 0x7f) == 7);
        CHECK(syscall_call(sys_munmap, loose, 16 * long(mb2)) == 0);
    }
    CHECK(syscall_call(sys_munmap, anon_at, 2 * long(mb2)) == 0);
    syscall_call(sys_close, fd);
    CHECK(syscall_call(sys_unlink, long("/tmp/huge/data")) == 0);
    CHECK(syscall_call(sys_umount, long("/tmp/huge")) == 0);
    // Everything given back: free equals total, nothing promised.
    CHECK(summary_value("HugePages_Free") == 12 && summary_value("HugePages_Rsvd") == 0);
    CHECK(write_text(tunable, "0") == 1);
    CHECK(summary_value("HugePages_Total") == 0);
    return probe_exit_code();
}
