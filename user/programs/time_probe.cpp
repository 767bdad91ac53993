// Clocks, sleeps, the alarm and POSIX timers from a user program: time_probe <case> runs one case and exits
// 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

using s64 = long long;

struct time_spec {
    s32 seconds, nanoseconds;
};

constexpr int clock_realtime = 0, clock_monotonic = 1;
constexpr int sleep_absolute = 1;
constexpr int sig_alrm = 14;
constexpr long err_range = 34;

s64 now_ns(int clock = clock_monotonic) {
    time_spec t = {0, 0};
    if (syscall_call(sys_clock_gettime, clock, long(&t)) != 0) return -1;
    return s64(t.seconds) * 1'000'000'000 + t.nanoseconds;
}

// A relative sleep lasts at least what was asked, an absolute one ends at its time or after;
// bad requests are refused before sleeping.
void sleeps() {
    s64 before = now_ns();
    time_spec want = {0, 200'000'000};
    time_spec left = {-1, -1};
    CHECK(syscall_call(sys_clock_nanosleep, clock_monotonic, 0, long(&want), long(&left)) == 0);
    s64 after = now_ns();
    CHECK(after - before >= 200'000'000);
    CHECK(after - before < 5'000'000'000);
    // 100 ms on from now as a time of the clock (no 64-bit division in a program without a
    // support library).
    time_spec until = {0, 0};
    CHECK(syscall_call(sys_clock_gettime, clock_monotonic, long(&until)) == 0);
    until.nanoseconds += 100'000'000;
    if (until.nanoseconds >= 1'000'000'000) until.seconds++, until.nanoseconds -= 1'000'000'000;
    const s64 target = s64(until.seconds) * 1'000'000'000 + until.nanoseconds;
    CHECK(syscall_call(sys_clock_nanosleep, clock_monotonic, sleep_absolute, long(&until), 0) == 0);
    CHECK(now_ns() >= target);
    // An absolute time already past returns at once.
    CHECK(syscall_call(sys_clock_nanosleep, clock_monotonic, sleep_absolute, long(&until), 0) == 0);
    time_spec bad = {0, 1'000'000'000};
    CHECK(syscall_call(sys_clock_nanosleep, clock_monotonic, 0, long(&bad), 0) == -err_inval);
    CHECK(syscall_call(sys_clock_nanosleep, 99, 0, long(&want), 0) == -err_inval);
    time_spec res = {-1, -1};
    CHECK(syscall_call(sys_clock_getres, clock_realtime, long(&res)) == 0);
    CHECK(res.seconds == 0 && res.nanoseconds > 0);
    // The CPU-time clock of a thread that does not exist is no clock at all.
    const int nobody = int(u32(~99999) << 3) | 4 | 2;
    CHECK(syscall_call(sys_clock_getres, nobody, long(&res)) == -err_inval);
    CHECK(syscall_call(sys_clock_settime, nobody, long(&res)) == -err_inval);
}

volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }

// The alarm reports what was left of the one it replaces and delivers SIGALRM when due.
void alarm_arrives() {
    signal_action a = {u32(uptr(on_alarm)), 0, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_alrm, long(&a), 0, 8) == 0);
    CHECK(syscall_call(sys_alarm, 5) == 0);
    CHECK(syscall_call(sys_alarm, 1) == 5);
    s64 before = now_ns();
    CHECK(syscall_call(sys_pause) == -err_intr);
    CHECK(alarms == 1);
    CHECK(now_ns() - before >= 900'000'000);
    CHECK(syscall_call(sys_alarm, 0) == 0);
}

struct timer_setting {
    time_spec interval, value;
};
struct signal_event {
    u32 value;
    s32 signal, kind, thread_id;
    u32 reserved[12];
};
constexpr int notify_signal = 0;

s64 ns_of(const time_spec& t) { return s64(t.seconds) * 1'000'000'000 + t.nanoseconds; }

// A real-time timer reads back the time left it was set to, and its old setting when set
// again; one whose signal waits a quarter second to be taken at a period of 4 ns counts the
// periods it missed (about 62,500,000; 25 while the CPU's timers run at tick resolution),
// never the largest count.
void posix_timer() {
    signal_event ev = {7, sig_usr1, notify_signal, 0, {}};
    s32 id = -1;
    CHECK(syscall_call(sys_timer_create, clock_realtime, long(&ev), long(&id)) == 0);
    timer_setting five = {{0, 0}, {5, 0}}, off = {{0, 0}, {0, 0}};
    timer_setting old = {{9, 9}, {9, 9}}, now = {{9, 9}, {9, 9}};
    CHECK(syscall_call(sys_timer_settime, id, 0, long(&five), long(&old)) == 0);
    CHECK(ns_of(old.value) == 0 && ns_of(old.interval) == 0);
    CHECK(syscall_call(sys_timer_gettime, id, long(&now)) == 0);
    CHECK(ns_of(now.value) > 4'000'000'000 && ns_of(now.value) <= 5'000'000'000);
    CHECK(syscall_call(sys_timer_settime, id, 0, long(&off), long(&old)) == 0);
    CHECK(ns_of(old.value) > 4'000'000'000 && ns_of(old.value) <= 5'000'000'000);
    CHECK(syscall_call(sys_timer_gettime, id, long(&now)) == 0);
    CHECK(ns_of(now.value) == 0);

    u64 usr1 = sig_bit(sig_usr1);
    CHECK(syscall_call(sys_sigprocmask, mask_block, long(&usr1), 0, 8) == 0);
    timer_setting fast = {{0, 4}, {0, 250'000'000}};
    CHECK(syscall_call(sys_timer_settime, id, 0, long(&fast), 0) == 0);
    time_spec half = {0, 500'000'000};
    CHECK(syscall_call(sys_clock_nanosleep, clock_monotonic, 0, long(&half), 0) == 0);
    signal_info info = {};
    time_spec no_wait = {0, 0};
    CHECK(syscall_call(sys_signal_timed_wait, long(&usr1), long(&info), long(&no_wait), 8) == sig_usr1);
    long missed = syscall_call(sys_timer_getoverrun, id);
    CHECK(missed >= 20 && missed < 0x7fffffff);
    CHECK(syscall_call(sys_timer_delete, id) == 0);
    CHECK(syscall_call(sys_timer_gettime, id, long(&now)) == -err_inval);
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

// The current directory as a path, its length counting the terminator; a buffer too small
// for it is refused.
void current_directory() {
    char buf[64];
    // A directory of its own name: /bin is a link into /usr, and the path names where it leads.
    CHECK(syscall_call(sys_chdir, long("/etc")) == 0);
    CHECK(syscall_call(sys_getcwd, long(buf), sizeof buf) == 5);
    CHECK(same(buf, "/etc"));
    CHECK(syscall_call(sys_chdir, long("/bin")) == 0);
    CHECK(syscall_call(sys_getcwd, long(buf), sizeof buf) == 9);
    CHECK(same(buf, "/usr/bin"));
    CHECK(syscall_call(sys_getcwd, long(buf), 4) == -err_range);
    CHECK(syscall_call(sys_chdir, long("/")) == 0);
    CHECK(syscall_call(sys_getcwd, long(buf), sizeof buf) == 2);
    CHECK(same(buf, "/"));
}

struct probe_case {
    const char* name;
    void (*run)();
};
const probe_case cases[] = {
    {"sleep", sleeps}, {"alarm", alarm_arrives}, {"getcwd", current_directory}, {"posix_timer", posix_timer}};

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    for (const probe_case& c : cases)
        if (same(argv[1], c.name)) {
            c.run();
            return probe_exit_code();
        }
    return 2;
}
