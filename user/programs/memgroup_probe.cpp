// Event counters of a memory group, from user space:
//   memgroup_probe threshold <group dir> <threshold text> <megabytes>
//     registers a counter with the group's usage file at the threshold, moves itself into
//     the group, touches the megabytes of anonymous memory and prints "threshold <count read
//     before touching> <count after>" (a poll waits up to 10 s for the crossing).
//   memgroup_probe oom <group dir>
//     registers a counter with the group's out-of-memory control file, prints "registered",
//     waits up to 60 s for a signal and prints "oom <count>".
// Exits 0 when the program got that far, 1 on an error (printed).
#include "user/include/syscall.h"

using namespace user;

namespace {

constexpr long write_only = 1;
constexpr long nonblock = 0x800;
constexpr short poll_in = 1;

struct poll_entry {
    int fd;
    short events;
    short revents;
};

long length(const char* s) {
    long n = 0;
    while (s[n]) n++;
    return n;
}

void out(const char* s) { syscall_call(sys_write, 1, long(s), length(s)); }

void out_number(unsigned long long v) {
    char d[24];
    int n = 0;
    do d[n++] = char('0' + v % 10); while (v /= 10);
    char s[24];
    for (int i = 0; i < n; i++) s[i] = d[n - 1 - i];
    s[n] = 0;
    out(s);
}

int fail(const char* what, long err) {
    out("memgroup_probe: ");
    out(what);
    out(" ");
    out_number(static_cast<unsigned long long>(-err));
    out("\n");
    return 1;
}

void join(char* to, const char* a, const char* b) {
    long n = 0;
    for (long i = 0; a[i]; i++) to[n++] = a[i];
    for (long i = 0; b[i]; i++) to[n++] = b[i];
    to[n] = 0;
}

char* decimal(char* at, long v) {
    char d[12];
    int n = 0;
    do d[n++] = char('0' + v % 10); while (v /= 10);
    while (n) *at++ = d[--n];
    return at;
}

// "<counter fd> <control fd> <arguments>" to the group's event-control file.
long register_counter(const char* dir, const char* control, const char* args, long counter) {
    char path[256];
    join(path, dir, control);
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return fd;
    char text[128];
    char* at = decimal(text, counter);
    *at++ = ' ';
    at = decimal(at, fd);
    if (args) {
        *at++ = ' ';
        for (long i = 0; args[i]; i++) *at++ = args[i];
    }
    *at = 0;
    join(path, dir, "/events");
    long ec = syscall_call(sys_open, long(path), write_only, 0);
    if (ec < 0) return ec;
    long r = syscall_call(sys_write, ec, long(text), at - text);
    syscall_call(sys_close, ec);
    return r < 0 ? r : 0;
}

// The counter's value: waits (poll) up to ms for it to become readable; 0 when it did not.
unsigned long long counter_read(long fd, int ms) {
    poll_entry p = {int(fd), poll_in, 0};
    if (syscall_call(sys_poll, long(&p), 1, ms) <= 0) return 0;
    unsigned long long v = 0;
    if (syscall_call(sys_read, fd, long(&v), 8) != 8) return 0;
    return v;
}

int threshold_case(const char* dir, const char* threshold, long megabytes) {
    long counter = syscall_call(sys_event_counter_fd_flags, 0, nonblock);
    if (counter < 0) return fail("counter", counter);
    if (long r = register_counter(dir, "/mem.usage", threshold, counter)) return fail("register", r);
    char path[256];
    join(path, dir, "/processes");
    long fd = syscall_call(sys_open, long(path), write_only, 0);
    if (fd < 0) return fail("processes", fd);
    char me[12];
    *decimal(me, syscall_call(sys_getpid)) = 0;
    if (long r = syscall_call(sys_write, fd, long(me), length(me)); r < 0) return fail("move", r);
    syscall_call(sys_close, fd);
    unsigned long long before = counter_read(counter, 0);
    long bytes = megabytes << 20;
    long area = syscall_call(sys_mmap, 0, bytes, 3, 0x22, -1, 0);
    if (area < 0 && area > -4096) return fail("mmap", area);
    for (long at = 0; at < bytes; at += 4096) reinterpret_cast<volatile char*>(area)[at] = 1;
    unsigned long long after = counter_read(counter, 10000);
    out("threshold ");
    out_number(before);
    out(" ");
    out_number(after);
    out("\n");
    return 0;
}

int oom_case(const char* dir) {
    long counter = syscall_call(sys_event_counter_fd_flags, 0, nonblock);
    if (counter < 0) return fail("counter", counter);
    if (long r = register_counter(dir, "/mem.oom_control", nullptr, counter)) return fail("register", r);
    out("registered\n");
    unsigned long long n = counter_read(counter, 60000);
    out("oom ");
    out_number(n);
    out("\n");
    return 0;
}

long number(const char* s) {
    long v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc == 5 && same(argv[1], "threshold")) return threshold_case(argv[2], argv[3], number(argv[4]));
    if (argc == 3 && same(argv[1], "oom")) return oom_case(argv[2]);
    out("usage: memgroup_probe threshold <dir> <threshold> <megabytes> | oom <dir>\n");
    return 2;
}
