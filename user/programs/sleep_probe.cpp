// Suspend to memory as a program would ask for it: with a file of the IDE disk open, arm the
// CMOS alarm 3 s ahead (the test case's file), request the memory state, wait until the
// statistics count the sleep, request the on state again; then the open file is written,
// synced and read back. A child plays the display side of the drawing handshake. The verdict
// (42 when every check held, else the line of the first that failed) goes to the case's file.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, new_mount_ns = 0x20000, sys_lseek = 19, sys_fsync = 118;
constexpr long open_write_only = 1, open_read_write = 2, open_create = 0100;

long length(const char* s) {
    long n = 0;
    while (s[n]) n++;
    return n;
}

long put(const char* path, const char* text) {
    long fd = syscall_call(sys_open, long(path), open_write_only, 0);
    if (fd < 0) return fd;
    long r = syscall_call(sys_write, fd, long(text), length(text));
    syscall_call(sys_close, fd);
    return r;
}

long get(const char* path, char* out, long room) {
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    long n = syscall_call(sys_read, fd, long(out), room - 1);
    syscall_call(sys_close, fd);
    out[n > 0 ? n : 0] = 0;
    return n;
}

bool starts(const char* text, const char* prefix) {
    while (*prefix && *text == *prefix) text++, prefix++;
    return !*prefix;
}

long successes() {
    char text[1024];
    if (get("/tmp/sys/power/suspend_statistics", text, sizeof text) <= 0 || !starts(text, "successes: ")) return -1;
    long n = 0;
    for (const char* p = text + 11; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
    return n;
}

void nap_ms(long ms) {
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    syscall_call(sys_nanosleep, long(ts), 0);
}

[[noreturn]] void display_loop() {
    char word[32];
    for (;;) {
        get("/tmp/sys/power/display_sleep_wait", word, sizeof word);
        get("/tmp/sys/power/display_wake_wait", word, sizeof word);
    }
}

[[noreturn]] void verdict(int code) {
    char text[4] = {char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), 0};
    put("/tmp/sys/sleep_probe/verdict", text);
    exit_process(code);
}

int run() {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/sys"), 0755) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/disk"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/sys"), long(kofs_type_name), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, long("/dev/hdb"), long("/tmp/disk"), long("ext2"), 0, 0) == 0);
    if (failed_line) return probe_exit_code();
    long display = syscall_call(sys_fork);
    if (display == 0) display_loop();
    CHECK(display > 0);

    long fd = syscall_call(sys_open, long("/tmp/disk/slept"), open_read_write | open_create, 0644);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_write, fd, long("before\n"), 7) == 7);
    CHECK(syscall_call(sys_fsync, fd) == 0);

    const char* state = "/tmp/sys/power/state";
    char text[64];
    CHECK(get(state, text, sizeof text) == 4 && starts(text, "mem\n"));
    long before = successes();
    CHECK(before >= 0);
    CHECK(put("/tmp/sys/sleep_probe/alarm", "3") == 1);
    CHECK(put(state, "mem") == 3);
    bool slept = false;
    for (int i = 0; i < 1200 && !slept; i++) {
        slept = successes() > before;
        if (!slept) nap_ms(100);
    }
    CHECK(slept);
    CHECK(put(state, "on") == 2);

    // The file held open across the sleep still works.
    CHECK(syscall_call(sys_write, fd, long("after\n"), 6) == 6);
    CHECK(syscall_call(sys_fsync, fd) == 0);
    CHECK(syscall_call(sys_lseek, fd, 0, 0) == 0);
    char back[16] = {};
    CHECK(syscall_call(sys_read, fd, long(back), sizeof back) == 13);
    CHECK(starts(back, "before\nafter\n"));
    syscall_call(sys_close, fd);
    syscall_call(sys_sync);
    CHECK(syscall_call(sys_umount, long("/tmp/disk"), 0) == 0);

    int status = 0;
    CHECK(syscall_call(sys_kill, display, 9) == 0);
    CHECK(syscall_call(sys_wait4, display, long(&status), 0, 0) == display && (status & 0x7f) == 9);
    return probe_exit_code();
}

}  // namespace

int main(int, char**, char**) { verdict(run()); }
