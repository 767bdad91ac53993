// The process-information file system from user space, in a mount name space of its own: the
// page-frame map of a touched page names a frame whose map count is 2 while a fork shares it;
// a mount under a shared mount appears under its bind; the detailed mount view's poll reports
// the change; a child's mount name space is joined through its namespace file, looked at
// before the child unshared; as an ordinary user, a page-frame map opened as root still shows
// frames and the process reads its own descriptor information; the pipe size limit written
// as a tunable binds an ordinary user's pipe resize; the probe's interval timer
// shows in the timer listing with its pid, and in the usage statistics while they count. Exits
// 42 when every check held, else with the line of the first that failed.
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
constexpr long sys_setitimer = 104;
constexpr int sig_alrm = 14;

struct interval_value {
    long interval_s, interval_us, value_s, value_us;
};

// The whole text of a file, at most the buffer, terminated; false when it could not be read.
char whole[128 * 1024];
bool read_whole(const char* path) {
    long fd = open_read(path);
    if (fd < 0) return false;
    long at = 0;
    for (long n; at < long(sizeof whole) - 1 && (n = syscall_call(sys_read, fd, long(whole + at), long(sizeof whole) - 1 - at)) > 0;)
        at += n;
    syscall_call(sys_close, fd);
    whole[at] = 0;
    return at > 0;
}

bool starts(const char* text, const char* word) {
    while (*word && *text == *word) text++, word++;
    return !*word;
}
// Whether one line of the text holds both words.
bool line_with(const char* text, const char* a, const char* b) {
    for (const char* line = text; *line;) {
        bool has_a = false, has_b = false;
        const char* p = line;
        for (; *p && *p != '\n'; p++) {
            has_a |= starts(p, a);
            has_b |= starts(p, b);
        }
        if (has_a && has_b) return true;
        line = *p ? p + 1 : p;
    }
    return false;
}

// "prefix<number>suffix" into out.
void numbered(char* out, const char* prefix, long number, const char* suffix) {
    int at = 0;
    for (; *prefix; prefix++) out[at++] = *prefix;
    char digits[12];
    int n = 0;
    for (long v = number; v || !n; v /= 10) digits[n++] = char('0' + v % 10);
    while (n) out[at++] = digits[--n];
    for (; *suffix; suffix++) out[at++] = *suffix;
    out[at] = 0;
}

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

    // Joining a child's mount name space by descriptor shows its mount, though its namespace
    // file was looked at before it left the one it shared with the probe.
    CHECK(syscall_call(sys_pipe, long(ready)) == 0 && syscall_call(sys_pipe, long(done)) == 0);
    int go[2];
    CHECK(syscall_call(sys_pipe, long(go)) == 0);
    child = syscall_call(sys_fork);
    if (child == 0) {
        char r = 'r';
        syscall_call(sys_read, go[0], long(&r), 1);
        bool ok = syscall_call(sys_unshare, new_mount_ns) == 0 &&
                  syscall_call(sys_mkdir, long("/tmp/only_child"), 0755) == 0 &&
                  syscall_call(sys_mount, long("none"), long("/tmp/only_child"), long("ramstore"), 0, 0) == 0;
        long m = syscall_call(sys_open, long("/tmp/only_child/here"), open_create_write, 0644);
        if (!ok || m < 0) r = 'x';
        syscall_call(sys_write, ready[1], long(&r), 1);
        syscall_call(sys_read, done[0], long(&r), 1);
        exit_process(0);
    }
    char ns_path[40];
    numbered(ns_path, "/tmp/proc/", child, "/ns/mnt");
    CHECK(exists(ns_path));  // the name is cached while the child shares the probe's namespace
    CHECK(syscall_call(sys_write, go[1], long(&c), 1) == 1);
    CHECK(syscall_call(sys_read, ready[0], long(&c), 1) == 1 && c == 'r');
    CHECK(!exists("/tmp/only_child/here"));
    long ns = open_read(ns_path);
    CHECK(ns >= 0);
    CHECK(syscall_call(sys_setns, ns, new_mount_ns) == 0);
    CHECK(exists("/tmp/only_child/here"));
    syscall_call(sys_write, done[1], long(&c), 1);
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);

    // An ordinary user: the page-frame map opened before the change of identity still shows
    // frame numbers (the opener's right), and the process reads its own descriptor information.
    child = syscall_call(sys_fork);
    if (child == 0) {
        touched[0] = 2;
        long map = open_read("/tmp/proc/self/pagemap");
        long at = long(uptr(touched) >> 12) * 8;
        u32 w[2] = {0, 0};
        if (map < 0 || syscall_call(sys_setuid, 1000) != 0) exit_process(1);
        if (syscall_call(sys_lseek, map, at, 0) != at || syscall_call(sys_read, map, long(w), 8) != 8 || !w[0])
            exit_process(2);
        if (syscall_call(sys_prctl, 4, 1) != 0) exit_process(3);  // dumpable again
        char info[48];
        numbered(info, "/tmp/proc/self/fdinfo/", map, "");
        char text[64] = {};
        long f = open_read(info);
        if (f < 0 || syscall_call(sys_read, f, long(text), sizeof text - 1) <= 0 || !starts(text, "pos:"))
            exit_process(4);
        exit_process(0);
    }
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);
    CHECK(status >> 8 != 1);
    CHECK(status >> 8 != 2);
    CHECK(status >> 8 != 3);
    CHECK(status >> 8 != 4);
    CHECK(status == 0);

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

    // While the statistics count, an interval timer shows in the listing with the probe's pid,
    // and its starts are counted under that pid.
    char by_me[32], my_pid[32];
    long me = syscall_call(sys_getpid);
    numbered(by_me, " (", me, ")");
    numbered(my_pid, " pid ", me, " ");
    long ignore[5] = {1, 0, 0, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_alrm, long(ignore), 0, 8) == 0);
    interval_value once = {0, 0, 100, 0}, off = {0, 0, 0, 0}, every = {0, 10000, 0, 10000};
    CHECK(write_text("/tmp/proc/timer_usage", "1\n", 2));
    CHECK(syscall_call(sys_setitimer, 0, long(&once), 0) == 0);
    CHECK(read_whole("/tmp/proc/timers") && line_with(whole, "interval_timer_real_expired", by_me));
    CHECK(syscall_call(sys_setitimer, 0, long(&every), 0) == 0);
    struct { long s, ns; } pause = {0, 300000000};
    syscall_call(sys_nanosleep, long(&pause), 0);
    CHECK(syscall_call(sys_setitimer, 0, long(&off), 0) == 0);
    CHECK(write_text("/tmp/proc/timer_usage", "0\n", 2));
    CHECK(read_whole("/tmp/proc/timer_usage") && line_with(whole, my_pid, "runs interval_timer_real_expired"));
    return probe_exit_code();
}
