// Pipes, named pipes and poll between real processes: pipe_probe <case> runs one case and exits
// 42 when every check held, else with the line of the first that failed.
//
// Times are read from the monotonic clock. The emulator may run slowly under load, so a wait is
// judged only as "not before its deadline" and "well before a bound that a wrong wait would
// pass" (a poll restarted with its whole time-out, a signal that does not end the wait).
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;
using s64 = long long;

constexpr int sig_stop = 19, sig_cont = 18;
constexpr u32 wait_untraced = 2;
constexpr long open_read = 0, open_write = 1;
constexpr u16 poll_readable = 0x1;
constexpr s64 ms = 1'000'000;

struct poll_entry {
    s32 fd;
    u16 events;
    u16 returned;
};

struct time_value {
    s32 seconds, nanoseconds;
};

s64 now_ns() {
    time_value t = {0, 0};
    if (syscall_call(sys_clock_gettime, 1, long(&t)) != 0) return -1;
    return s64(t.seconds) * 1'000'000'000 + t.nanoseconds;
}

void sleep_ms(long n) {
    time_value t = {s32(n / 1000), s32((n % 1000) * ms)};
    while (syscall_call(sys_nanosleep, long(&t), long(&t)) == -err_intr) {
    }
}

long read_all(int fd, void* buffer, long n) {
    long at = 0;
    while (at < n) {
        long r = syscall_call(sys_read, fd, long(static_cast<char*>(buffer) + at), n - at);
        if (r <= 0) return at ? at : r;
        at += r;
    }
    return at;
}

bool same(const char* a, const char* b, long n) {
    for (long i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

long wait_child(long pid, u32 options = 0) {
    u32 status = ~0u;
    long r = syscall_call(sys_wait4, pid, long(&status), options, 0);
    return r == pid ? long(status) : -1;
}

// What a polling child reports back through a pipe.
struct poll_report {
    s64 result, handler_hits, before, after;
    s32 returned;
};

volatile int hits;
void usr1_handler(int) { hits = hits + 1; }

// The child's side: says it is about to poll, polls an empty pipe (whose write end it holds, so
// no hang-up) for 5000 ms, and reports how it ended.
[[noreturn]] void poll_and_report(int ready, int report, bool handler) {
    if (handler) {
        // With restart asked for: an interrupted poll still ends with -4 once a handler ran.
        signal_action a = {u32(uptr(usr1_handler)), sa_restart, 0, 0};
        if (syscall_call(sys_sigaction, sig_usr1, long(&a), 0, 8) != 0) exit_process(3);
    }
    int idle[2] = {-1, -1};
    if (syscall_call(sys_pipe, long(idle)) != 0) exit_process(4);
    poll_entry e = {idle[0], poll_readable, 0xffff};
    poll_report out = {};
    out.before = now_ns();
    syscall_call(sys_write, ready, long("r"), 1);
    out.result = syscall_call(sys_poll, long(&e), 1, 5000);
    out.after = now_ns();
    out.handler_hits = hits;
    out.returned = e.returned;
    exit_process(syscall_call(sys_write, report, long(&out), sizeof out) == sizeof out ? 0 : 5);
}

struct polling {
    long child;   // 0: it could not be started
    int report;   // the read end its report comes on
};

// Starts a polling child and returns once it is about to poll.
polling polling_start(bool handler) {
    int ready[2], report[2];
    if (syscall_call(sys_pipe, long(ready)) != 0 || syscall_call(sys_pipe, long(report)) != 0) return {0, -1};
    long child = syscall_call(sys_fork);
    if (child == 0) poll_and_report(ready[1], report[1], handler);
    syscall_call(sys_close, ready[1]);
    syscall_call(sys_close, report[1]);
    char c;
    bool started = child > 0 && read_all(ready[0], &c, 1) == 1;
    syscall_call(sys_close, ready[0]);
    return {started ? child : 0, report[0]};
}

poll_report polling_finish(polling p) {
    poll_report r = {};
    CHECK(read_all(p.report, &r, sizeof r) == sizeof r);
    CHECK(wait_child(p.child) == 0);
    syscall_call(sys_close, p.report);
    return r;
}

// A poll of 5000 ms, stopped 2 s in and continued 2 s later (no handler runs), still ends at
// its first deadline: not before it, and before the 7 s that the time left at the stop would
// take counted from the continue (9 s for the whole time-out again).
void stopped_poll() {
    polling p = polling_start(false);
    CHECK(p.child > 0);
    if (failed_line) return;
    sleep_ms(2000);
    CHECK(syscall_call(sys_kill, p.child, sig_stop) == 0);
    // The stop took hold while the poll waited.
    CHECK(wait_child(p.child, wait_untraced) == ((sig_stop << 8) | 0x7f));
    sleep_ms(2000);
    CHECK(syscall_call(sys_kill, p.child, sig_cont) == 0);
    poll_report r = polling_finish(p);
    CHECK(r.result == 0 && r.returned == 0 && r.handler_hits == 0);
    s64 took = r.after - r.before;
    CHECK(r.before > 0 && took >= 5000 * ms);
    CHECK(took < 6500 * ms);
}

// A poll of 5000 ms interrupted 1 s in by a handled signal ends with -4 right after the signal
// came, not at its deadline nor after a restart.
void handled_signal_poll() {
    polling p = polling_start(true);
    CHECK(p.child > 0);
    if (failed_line) return;
    sleep_ms(1000);
    s64 sent_from = now_ns();
    CHECK(syscall_call(sys_kill, p.child, sig_usr1) == 0);
    s64 sent_to = now_ns();
    poll_report r = polling_finish(p);
    CHECK(r.result == -err_intr && r.handler_hits == 1);
    CHECK(r.after >= sent_from);
    CHECK(r.after - sent_to < 1500 * ms);
}

constexpr const char* fifo_path = "/tmp/probe_fifo";

// Blocking opens of the root volume's named pipe wait for the partner process: first this
// process reads and a child opens for writing half a second later, then the roles change.
void fifo_partners() {
    s64 start = now_ns();
    long child = syscall_call(sys_fork);
    if (child == 0) {
        sleep_ms(500);
        long w = syscall_call(sys_open, long(fifo_path), open_write, 0);
        if (w < 0 || syscall_call(sys_write, w, long("ping"), 4) != 4) exit_process(10);
        syscall_call(sys_close, w);
        sleep_ms(500);
        long r = syscall_call(sys_open, long(fifo_path), open_read, 0);
        char got[8];
        if (r < 0 || read_all(int(r), got, 4) != 4 || !same(got, "pong", 4)) exit_process(11);
        // The writer closed: end of file.
        exit_process(syscall_call(sys_read, r, long(got), sizeof got) == 0 ? 0 : 12);
    }
    CHECK(child > 0);
    if (failed_line) return;
    long r = syscall_call(sys_open, long(fifo_path), open_read, 0);
    CHECK(r >= 0);
    CHECK(now_ns() - start >= 500 * ms);
    char got[8] = {};
    CHECK(r >= 0 && read_all(int(r), got, 4) == 4 && same(got, "ping", 4));
    CHECK(r >= 0 && syscall_call(sys_read, r, long(got), sizeof got) == 0);
    if (r >= 0) syscall_call(sys_close, r);
    long w = syscall_call(sys_open, long(fifo_path), open_write, 0);
    CHECK(w >= 0);
    CHECK(now_ns() - start >= 1000 * ms);
    CHECK(w >= 0 && syscall_call(sys_write, w, long("pong"), 4) == 4);
    if (w >= 0) syscall_call(sys_close, w);
    CHECK(wait_child(child) == 0);
}

// A child that puts `from` on `onto` (and `out` on descriptor 1 when not -1), closes every pipe
// end it was given and runs path.
long start(const char* path, int from, int onto, int out, const int* close_these, int n) {
    long pid = syscall_call(sys_fork);
    if (pid != 0) return pid;
    if (syscall_call(sys_dup2, from, onto) != onto) exit_process(20);
    if (out >= 0 && syscall_call(sys_dup2, out, 1) != 1) exit_process(21);
    for (int i = 0; i < n; i++) syscall_call(sys_close, close_these[i]);
    const char* const argv[] = {path, nullptr};
    const char* const envp[] = {nullptr};
    syscall_call(sys_execve, long(path), long(argv), long(envp));
    exit_process(22);
}

// The boot's pipeline run here: count_up | sum_lines, with sum_lines' output read back through
// a second pipe; both programs must end with status 0.
void pipeline() {
    int numbers[2], result[2];
    CHECK(syscall_call(sys_pipe, long(numbers)) == 0 && syscall_call(sys_pipe, long(result)) == 0);
    if (failed_line) return;
    int all[4] = {numbers[0], numbers[1], result[0], result[1]};
    long producer = start("/bin/count_up", numbers[1], 1, -1, all, 4);
    long consumer = start("/bin/sum_lines", numbers[0], 0, result[1], all, 4);
    CHECK(producer > 0 && consumer > 0);
    syscall_call(sys_close, numbers[0]);
    syscall_call(sys_close, numbers[1]);
    syscall_call(sys_close, result[1]);
    char text[64] = {};
    long n = consumer > 0 ? read_all(result[0], text, sizeof text) : 0;
    const char want[] = "sum_lines: sum 500500\n";
    CHECK(n == sizeof want - 1 && same(text, want, n));
    syscall_call(sys_close, result[0]);
    if (producer > 0) CHECK(wait_child(producer) == 0);
    if (consumer > 0) CHECK(wait_child(consumer) == 0);
}

bool named(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

struct probe_case {
    const char* name;
    void (*run)();
};

const probe_case cases[] = {
    {"stopped", stopped_poll},
    {"handled", handled_signal_poll},
    {"fifo", fifo_partners},
    {"pipeline", pipeline},
};

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    for (const probe_case& c : cases)
        if (named(argv[1], c.name)) {
            c.run();
            return probe_exit_code();
        }
    return 2;
}
