// Exec from a process of three threads: `thread_exec_probe thread` has a thread other than the
// leader call execve, `thread_exec_probe leader` the leader itself, while of the two others one
// spins and one sleeps; `thread_exec_probe ended` has the leader end on its own first. The new image (`after <pid> <tid> <tid> <ppid>`) checks that it runs as
// the old process id with the old parent and that no thread of the old image is left. Exit
// code 42 when every check held, else the line of the first that failed (or 100 plus the
// exec's error number).
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

char* decimal(long v, char* out) {
    char digits[12];
    int n = 0;
    do digits[n++] = char('0' + v % 10);
    while ((v /= 10) > 0);
    while (n) *out++ = digits[--n];
    *out = 0;
    return out;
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

struct timespec_words {
    long seconds, nanoseconds;
};

alignas(16) char stacks[2][8192];
volatile long spinner_tid, sleeper_tid, spinning;
long process_id, parent_id;
bool leader_execs, leader_ends;
enum class mode { thread, leader, ended };

[[noreturn]] void exec_after() {
    char texts[4][12];
    long ids[4] = {process_id, spinner_tid, leader_execs ? sleeper_tid : syscall_call(sys_gettid), parent_id};
    for (int i = 0; i < 4; i++) decimal(ids[i], texts[i]);
    const char* const argv[] = {"thread_exec_probe", "after", texts[0], texts[1], texts[2], texts[3], nullptr};
    const char* const envp[] = {nullptr};
    long r = syscall_call(sys_execve, long("/bin/thread_exec_probe"), long(argv), long(envp));
    exit_process(int(100 - r));
}

void spinner(void*) {
    spinning = 1;
    for (;;) syscall_call(sys_sched_yield);
}

void sleep_long() {
    timespec_words t = {1000, 0};
    for (;;) syscall_call(sys_nanosleep, long(&t), 0);
}

void sleeper_or_execer(void*) {
    while (!spinning || !spinner_tid) syscall_call(sys_sched_yield);
    if (leader_execs) sleep_long();
    // Mostly after the leader's end, sometimes during it.
    if (leader_ends)
        for (int i = 0; i < 50; i++) syscall_call(sys_sched_yield);
    exec_after();
}

int before(mode m) {
    bool leader = m == mode::leader;
    leader_execs = leader;
    leader_ends = m == mode::ended;
    process_id = syscall_call(sys_getpid);
    parent_id = syscall_call(sys_getppid);
    spinner_tid = thread_spawn(clone_thread_flags, stacks[0] + sizeof stacks[0], spinner, nullptr);
    CHECK(spinner_tid > 0);
    long t = thread_spawn(clone_thread_flags, stacks[1] + sizeof stacks[1], sleeper_or_execer, nullptr);
    CHECK(t > 0);
    if (failed_line) return failed_line;
    sleeper_tid = t;
    if (m == mode::ended)
        for (;;) syscall_call(sys_exit, 0);   // this thread only: the process goes on
    if (!leader) sleep_long();
    while (!spinning) syscall_call(sys_sched_yield);
    // The sleeper is asleep or about to be: either way it must be ended.
    for (int i = 0; i < 20; i++) syscall_call(sys_sched_yield);
    exec_after();
}

int after(char** argv) {
    long pid = number(argv[2]), spinner = number(argv[3]), other = number(argv[4]), ppid = number(argv[5]);
    CHECK(syscall_call(sys_getpid) == pid);
    CHECK(syscall_call(sys_gettid) == pid);
    CHECK(syscall_call(sys_getppid) == ppid);
    CHECK(syscall_call(sys_tgkill, pid, pid, 0) == 0);
    CHECK(syscall_call(sys_tkill, spinner, 0) == -err_srch);
    CHECK(syscall_call(sys_tkill, other, 0) == -err_srch);
    return probe_exit_code();
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc == 6 && same(argv[1], "after")) return after(argv);
    if (argc == 2 && same(argv[1], "thread")) return before(mode::thread);
    if (argc == 2 && same(argv[1], "leader")) return before(mode::leader);
    if (argc == 2 && same(argv[1], "ended")) return before(mode::ended);
    return 1;
}
