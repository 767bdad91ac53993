// Suspend test levels driven through the power files, as a program would: for each level from
// freezer down to core, select it, request the memory state, wait until the statistics count
// one more success, and request the on state again; then a held wake lock keeps the sleep
// worker off until it is released. A child plays the display: it stops drawing when asked and
// waits to draw again. Freezing waits for running kernel helpers, so the program is started
// without its starter waiting for it: it writes its verdict (42 when every check held, else the
// line of the first that failed) to the test case's verdict file.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long sys_unshare = 310, new_mount_ns = 0x20000;
constexpr long open_write_only = 1;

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

// The success count of the statistics file, -1 when it cannot be read.
long successes(const char* path) {
    char text[1024];
    if (get(path, text, sizeof text) <= 0 || !starts(text, "successes: ")) return -1;
    long n = 0;
    for (const char* p = text + 11; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
    return n;
}

void nap_ms(long ms) {
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    syscall_call(sys_nanosleep, long(ts), 0);
}

// Waits up to two minutes for the count to pass `before`.
bool success_after(long before) {
    for (int i = 0; i < 1200; i++) {
        if (successes("/tmp/sys/power/suspend_statistics") > before) return true;
        nap_ms(100);
    }
    return false;
}

}  // namespace

// The display side of the drawing handshake, until killed.
[[noreturn]] void display_loop() {
    char word[32];
    for (;;) {
        get("/tmp/sys/power/display_sleep_wait", word, sizeof word);   // returns once asked to stop
        get("/tmp/sys/power/display_wake_wait", word, sizeof word);    // says it stopped, waits to draw
    }
}

[[noreturn]] void verdict(int code) {
    char text[4] = {char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), 0};
    put("/tmp/sys/suspend_probe/verdict", text);
    exit_process(code);
}

int run() {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/sys"), 0755) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/dbg"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/sys"), long(kofs_type_name), 0, 0) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp/dbg"), long("debugfs"), 0, 0) == 0);
    if (failed_line) return probe_exit_code();
    long display = syscall_call(sys_fork);
    if (display == 0) display_loop();
    CHECK(display > 0);

    const char* state = "/tmp/sys/power/state";
    const char* level = "/tmp/sys/power/test_level";
    char text[256];
    CHECK(get(state, text, sizeof text) == 4 && starts(text, "mem\n"));
    // Refused texts request nothing.
    CHECK(put(state, "[mem]") == -22);
    CHECK(put(state, "MEM\n") == -22);
    CHECK(put(level, "Core") == -22);
    CHECK(put(level, "[core]") == -22);

    static const char* const levels[] = {"freezer\n", "devices\n", "platform\n", "processors\n", "core\n"};
    for (const char* l : levels) {
        CHECK(put(level, l) == length(l));
        long before = successes("/tmp/sys/power/suspend_statistics");
        CHECK(before >= 0);
        CHECK(put(state, "mem\n") == 4);
        CHECK(success_after(before));
        CHECK(put(state, "on") == 2);
    }

    // A held wake lock keeps the worker from trying.
    CHECK(put(level, "freezer") == 7);
    CHECK(put("/tmp/sys/power/wake_lock", "suspend_probe") == 13);
    long before = successes("/tmp/sys/power/suspend_statistics");
    CHECK(put(state, "mem") == 3);
    nap_ms(3000);
    CHECK(successes("/tmp/sys/power/suspend_statistics") == before);
    CHECK(get("/tmp/sys/power/wake_lock", text, sizeof text) > 0 && starts(text, "suspend_probe\n"));
    CHECK(put("/tmp/sys/power/wake_unlock", "suspend_probe") == 13);
    CHECK(success_after(before));
    CHECK(put(state, "on\n") == 3);
    CHECK(put(level, "none") == 4);

    // The debug file shows the same record.
    CHECK(get("/tmp/dbg/sleep_statistics", text, sizeof text) > 0 && starts(text, "successes: "));
    int status = 0;
    CHECK(syscall_call(sys_kill, display, 9) == 0);
    CHECK(syscall_call(sys_wait4, display, long(&status), 0, 0) == display && (status & 0x7f) == 9);
    return probe_exit_code();
}

int main(int, char**, char**) { verdict(run()); }
