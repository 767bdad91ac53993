// Identical-page merging from user space: 1024 private pages, 512 of them equal, advised
// mergeable; once the scanner has gone over them twice the equal ones share one page (about
// 2 MB more free), a write gives the writer its own copy and every page keeps its bytes, a
// forked child reads the merged data, advice 13 and run mode 2 break all sharing. Exits 42
// when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, sys_madvise = 219, sys_sysinfo = 116;
constexpr long new_mount_ns = 0x20000;
constexpr u32 page = 4096, pages = 1024, equal_pages = 512;
constexpr u32 prot_rw = 3, map_private_anon = 0x22;
constexpr const char* dir = "/tmp/sys/kernel/memory/merging/";

char path_buffer[128];
const char* path_of(const char* name) {
    u32 n = 0;
    for (const char* s = dir; *s;) path_buffer[n++] = *s++;
    while (*name) path_buffer[n++] = *name++;
    path_buffer[n] = 0;
    return path_buffer;
}

long read_number(const char* name) {
    char text[32];
    long fd = syscall_call(sys_open, long(path_of(name)), 0, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_read, fd, long(text), sizeof text - 1);
    syscall_call(sys_close, fd);
    if (n <= 0) return -1;
    long v = 0;
    for (long i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) v = v * 10 + (text[i] - '0');
    return v;
}

long write_text(const char* name, const char* text) {
    u32 n = 0;
    while (text[n]) n++;
    long fd = syscall_call(sys_open, long(path_of(name)), 1, 0);
    if (fd < 0) return fd;
    long r = syscall_call(sys_write, fd, long(text), long(n));
    syscall_call(sys_close, fd);
    return r;
}

void nap_ms(long ms) {
    long ts[2] = {0, ms * 1000000};
    syscall_call(sys_nanosleep, long(ts), 0);
}

// Waits until the scanner has finished `scans` more full scans (at most a minute), then stops
// it: the counters move while a page is between the trees, and a stop waits out the batch in
// hand, so what the checks read after this stands still. The count starts from a stopped
// scanner, so no visit can pass between the caller's change and the first reading.
bool scans_pass(long scans) {
    long start = read_number("full_scans");
    write_text("run", "1");
    bool passed = false;
    for (int i = 0; i < 600 && !passed; i++) {
        passed = read_number("full_scans") >= start + scans;
        if (!passed) nap_ms(100);
    }
    write_text("run", "0");
    return passed;
}

// Runs the scanner until nothing is shared any more (at most a minute), then stops it.
bool sharing_ends() {
    write_text("run", "1");
    bool ended = false;
    for (int i = 0; i < 600 && !ended; i++) {
        ended = read_number("pages_shared") == 0 && read_number("pages_sharing") == 0;
        if (!ended) nap_ms(100);
    }
    write_text("run", "0");
    return ended;
}

u64 free_bytes() {
    u32 info[16] = {};
    if (syscall_call(sys_sysinfo, long(info)) != 0) return 0;
    return u64(info[5]) * (info[13] ? info[13] : 1);
}

// The byte page i holds at offset o: equal pages a fixed pattern, the others start with their
// index.
u8 expected(u32 i, u32 o) {
    if (i < equal_pages) return u8(0xa5 ^ (o & 0xff));
    return o < 4 ? u8(i >> (8 * o)) : u8(o * 13 + 1);
}

bool pages_right(const u8* m) {
    for (u32 i = 0; i < pages; i++)
        for (u32 o = 0; o < page; o += 61)
            if (m[i * page + o] != expected(i, o)) return false;
    return true;
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/sys"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/sys"), long(kofs_type_name), 0, 0) == 0);
    if (failed_line) return probe_exit_code();
    CHECK(write_text("run", "3") == -22);
    CHECK(write_text("pages_to_scan", "junk") == -22);
    CHECK(write_text("pages_to_scan", "1000") == 4);
    CHECK(write_text("sleep_millisecs", "10") == 2);
    CHECK(read_number("pages_volatile") >= 0);

    long a = syscall_call(sys_mmap, 0, long(pages * page), prot_rw, map_private_anon, -1, 0);
    CHECK(a > 0 || a < -4095);
    if (failed_line) return probe_exit_code();
    u8* m = reinterpret_cast<u8*>(a);
    for (u32 i = 0; i < pages; i++)
        for (u32 o = 0; o < page; o++) m[i * page + o] = expected(i, o);
    u64 free_before = free_bytes();
    CHECK(syscall_call(sys_madvise, a, long(pages * page), 12) == 0);
    CHECK(write_text("run", "1") == 1);
    CHECK(write_text("run", "0") == 1);
    CHECK(scans_pass(3));
    CHECK(read_number("pages_shared") == 1);
    CHECK(read_number("pages_sharing") == equal_pages - 1);
    CHECK(read_number("pages_unshared") == pages - equal_pages);
    u64 free_after = free_bytes();
    CHECK(free_after > free_before + (3u << 19));  // 511 pages back, give or take 0.5 MB
    CHECK(pages_right(m));

    // A write to one shared page: only the writer's page changes.
    m[5 * page + 100] = 0x11;
    CHECK(m[5 * page + 100] == 0x11);
    m[5 * page + 100] = expected(5, 100);
    CHECK(pages_right(m));
    CHECK(scans_pass(2));
    CHECK(read_number("pages_sharing") == equal_pages - 1);  // written back equal: merged again

    long pid = syscall_call(sys_fork);
    if (pid == 0) exit_process(pages_right(m) ? 0 : 1);
    int status = -1;
    CHECK(syscall_call(sys_wait4, pid, long(&status), 0, 0) == pid && status == 0);

    // Advice 13 breaks every shared page of the range at once; the scanner forgets the items
    // as it passes them and drops the space, which has nothing mergeable left, at the first
    // visit that starts at its beginning (one scan or two, by where its cursor stood; once the
    // space is gone no scan follows).
    CHECK(syscall_call(sys_madvise, a, long(pages * page), 13) == 0);
    CHECK(pages_right(m));
    CHECK(sharing_ends());

    // Run mode 2 unmerges everything and stops the scanner (from the stopped mode as well).
    CHECK(syscall_call(sys_madvise, a, long(pages * page), 12) == 0);
    CHECK(scans_pass(3));
    CHECK(read_number("pages_sharing") == equal_pages - 1);
    CHECK(write_text("run", "2") == 1);
    CHECK(read_number("run") == 2);
    CHECK(read_number("pages_shared") == 0 && read_number("pages_sharing") == 0 &&
          read_number("pages_unshared") == 0);
    CHECK(read_number("full_scans") == 0);
    CHECK(pages_right(m));
    CHECK(write_text("run", "0") == 1);
    return probe_exit_code();
}
