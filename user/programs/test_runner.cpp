// The test runner: each case runs a program from the root file system in a child and checks
// how it ended. Prints one line per case; exit code 42 when every case held, else the number of
// the first that failed.
#include "user/include/syscall.h"

namespace {

using namespace user;

void say(const char* text) {
    long n = 0;
    while (text[n]) n++;
    syscall_call(sys_write, 1, long(text), n);
}

const char* const no_env[] = {nullptr};

// An exec that returns ends the child with this code plus the error number.
constexpr int exec_failed = 100;

// Forks; the child optionally becomes user 1000, then executes path. Returns the wait status.
long run(const char* path, const char* const* argv, const char* const* envp, bool unprivileged) {
    long child = syscall_call(sys_fork);
    if (child == 0) {
        if (unprivileged && syscall_call(sys_setuid_narrow, 1000) != 0) exit_process(99);
        long r = syscall_call(sys_execve, long(path), long(argv), long(envp));
        exit_process(int(exec_failed - r));
    }
    if (child < 0) return child;
    u32 status = 0;
    if (syscall_call(sys_wait4, child, long(&status), 0, 0) != child) return -1;
    return long(status);
}

int failed;
int number;

void expect(const char* what, long got, long want) {
    number++;
    say(got == want ? "runner: ok   " : "runner: FAIL ");
    say(what);
    if (got != want) {
        char hex[12] = " (";
        for (int i = 0; i < 8; i++) hex[2 + i] = "0123456789abcdef"[(u32(got) >> (28 - 4 * i)) & 15];
        hex[10] = ')';
        hex[11] = 0;
        say(hex);
    }
    say("\n");
    if (got != want && !failed) failed = number;
}

void say_number(u64 v) {
    char digits[24];
    int i = 23;
    digits[i] = 0;
    do {
        digits[--i] = char('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    say(digits + i);
}

u64 tsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

// A number with no handler: the call does nothing but enter and leave the kernel.
constexpr long null_call = 17;

// The fewest TSC cycles of a null call in many tries (the least disturbed by the host).
u64 null_call_cycles(bool fast) {
    u64 best = ~u64(0);
    for (int i = 0; i < 2000; i++) {
        u64 t0 = tsc();
        if (fast)
            syscall_call(null_call);
        else
            syscall_trap(null_call);
        u64 t = tsc() - t0;
        if (t < best) best = t;
    }
    return best;
}

// Figures only: emulated timing is not judged here.
void report_null_call_cycles() {
    say("runner: null call cycles: int 0x80 ");
    say_number(null_call_cycles(false));
    say(", fast entry ");
    say_number(user_syscall_entry ? null_call_cycles(true) : 0);
    say("\n");
}

}  // namespace

int main(int, char**, char**) {
    const char* const probe[] = {"probe", nullptr};
    // 1: both entries, the stack and the vector (the probe's own checks).
    expect("entry probe: both entries, stack and vector", run("/bin/entry_probe", probe, no_env, false), 42 << 8);
    const char* const pie[] = {"/bin/static_pie", nullptr};
    expect("static-PIE program", run("/bin/static_pie", pie, no_env, false), 42 << 8);
    const char* const interp[] = {"/bin/interp_probe", nullptr};
    expect("program through its interpreter", run("/bin/interp_probe", interp, no_env, false), 42 << 8);
    // A script: interpreter, its one argument, the script's name, then the caller's arguments
    // after the first.
    const char* const script[] = {"script", "x", nullptr};
    const char* const script_env[] = {"EXPECT=/bin/arg_probe|one two|/bin/script_probe|x", nullptr};
    expect("script", run("/bin/script_probe", script, script_env, false), 42 << 8);
    // A magic rule registered by the kernel side: PROBE at offset 0 runs arg_probe.
    const char* const magic[] = {"magic", "y", nullptr};
    const char* const magic_env[] = {"EXPECT=/bin/arg_probe|/bin/magic_probe|y", nullptr};
    expect("magic rule", run("/bin/magic_probe", magic, magic_env, false), 42 << 8);
    const char* const readable[] = {"readable", nullptr};
    expect("readable file that is not executable: -13", run("/etc/readable", readable, no_env, false),
           (exec_failed + err_acces) << 8);
    expect("missing program: -2", run("/bin/no_such_program", readable, no_env, false), (exec_failed + err_noent) << 8);
    // A descriptor marked close-on-exec is gone in the new program; the others stay.
    long fd = syscall_call(sys_open, long("/etc/readable"), 0x80000, 0);
    char closed_env[] = "CLOSED=?";
    closed_env[7] = char('0' + fd);
    const char* const closing[] = {"/bin/arg_probe", nullptr};
    const char* const closing_env[] = {"EXPECT=/bin/arg_probe", closed_env, nullptr};
    expect("close-on-exec descriptor closed", fd >= 0 && fd < 10 ? run("/bin/arg_probe", closing, closing_env, false) : fd,
           42 << 8);
    if (fd >= 0) syscall_call(sys_close, fd);
    const char* const setuid[] = {"setuid_probe", nullptr};
    expect("set-user-id program run unprivileged: not dumpable", run("/bin/setuid_probe", setuid, no_env, true),
           42 << 8);
    // Signal delivery on real frames, one probe case per child (its exit code names the failing
    // check's line).
    static const char* const signal_cases[][2] = {
        {"rt", "signal: real-time frame, info, shared-object return, registers kept"},
        {"classic", "signal: classic frame, action mask, blocked signal held until return"},
        {"reset", "signal: reset-to-default action"},
        {"nodefer", "signal: not deferred nests, deferred waits"},
        {"child", "signal: sent by a child to its parent, one-word suspend"},
        {"pending", "signal: blocked, pending, suspend with a mask, mask restored"},
        {"altstack", "signal: alternate stack when asked, ordinary stack otherwise"},
        {"segv", "signal: bad access to a handler that steps over it"},
        {"segvfresh", "signal: bad access reported with its own address from a frame on an untouched stack"},
        {"traps", "signal: int3 gives SIGTRAP and into on overflow SIGSEGV, each after its instruction"},
    };
    for (const auto& c : signal_cases) {
        const char* const args[] = {"signal_probe", c[0], nullptr};
        expect(c[1], run("/bin/signal_probe", args, no_env, false), 42 << 8);
    }
    // Process tracing: the probe traces children of its own (its exit code names the failing
    // check's line).
    static const char* const trace_cases[][2] = {
        {"requests", "trace: peeks, pokes, user area, registers, signal information, bad requests"},
        {"attach", "trace: attach, seize, interrupt, listen and detach a running process"},
        {"syscalls", "trace: system-call stops with the marker, entry and exit registers"},
        {"steps", "trace: single steps stop at each instruction"},
        {"stepcalls", "trace: stepping through fast-entry system calls to the program's end"},
        {"events", "trace: fork, exec and exit events, the new child traced from its start"},
        {"signals", "trace: a signal cancelled at its stop, another replaced by the tracer's"},
        {"killed", "trace: a tracer killed mid-stop lets its tracee go into an ordinary stop"},
        {"watch", "trace: a write watch and an execute breakpoint through the debug registers"},
        {"poketext", "trace: a poke into text or the shared object changes only the tracee's copy"},
        {"threads", "trace: each thread of a program its parent traces exits to it, then the program"},
        {"threadbreak", "trace: a breakpoint in an attached threaded program, removed at its trap, runs every thread to the end"},
    };
    for (const auto& c : trace_cases) {
        const char* const args[] = {"trace_probe", c[0], nullptr};
        expect(c[1], run("/bin/trace_probe", args, no_env, false), 42 << 8);
    }
    const char* const bad_frame[] = {"signal_probe", "badframe", nullptr};
    expect("signal: frame that cannot be written ends the program by SIGSEGV",
           run("/bin/signal_probe", bad_frame, no_env, false) & 0x7f, 11);
    // Clocks, sleeps, the alarm and the current directory (the probe's exit code names the
    // failing check's line).
    static const char* const time_cases[][2] = {
        {"sleep", "clock_nanosleep: relative and absolute sleeps last their time, bad requests refused"},
        {"alarm", "alarm: the old alarm's seconds reported, SIGALRM ends a pause when due"},
        {"getcwd", "getcwd: the current directory with its length, a short buffer refused"},
        {"posix_timer", "timers: the time left and the old setting read back, missed periods counted"},
    };
    for (const auto& c : time_cases) {
        const char* const args[] = {"time_probe", c[0], nullptr};
        expect(c[1], run("/bin/time_probe", args, no_env, false), 42 << 8);
    }
    // Clocks named by a descriptor of the software clock's device, and the process CPU-time clock.
    static const char* const clock_cases[][2] = {
        {"device", "clocks: the software clock through its descriptors' ids, -13 read-only, -19 once removed"},
        {"cputime", "clocks: a timer on the process CPU time fires once two threads spent it; a sleep on it"},
    };
    for (const auto& c : clock_cases) {
        const char* const args[] = {"clock_probe", c[0], nullptr};
        expect(c[1], run("/bin/clock_probe", args, no_env, false), 42 << 8);
    }
    // Selectors a program made stale or bad: the kernel resumes it with them null, or signals it.
    static const char* const segment_cases[][3] = {
        {"exec", "20", "segments: a TLS selector in gs across 20 execs, the new program starts with none"},
        {"tls", "", "segments: gs on a cleared TLS entry through interrupts and calls comes back null"},
        {"ldt", "", "segments: gs on a cleared local-table entry comes back null"},
        {"context", "", "segments: every selector value in a handler's context, data ones null, others SIGILL"},
        {"stack16", "", "segments: a 16-bit stack segment keeps the upper half of esp the program's"},
    };
    for (const auto& c : segment_cases) {
        const char* const args[] = {"segment_probe", c[0], c[1][0] ? c[1] : nullptr, nullptr};
        expect(c[2], run("/bin/segment_probe", args, no_env, false), 42 << 8);
    }
    // Pipes, named pipes and poll between processes (the probe's exit code names the failing
    // check's line).
    static const char* const pipe_cases[][2] = {
        {"pipeline", "pipe: count_up | sum_lines read back through a second pipe, both statuses 0"},
        {"fifo", "named pipe: a blocking open waits for its partner process, then both carry data"},
        {"stopped", "poll: stopped and continued, it still ends at its first deadline"},
        {"handled", "poll: a handled signal ends it with -4 when it comes"},
    };
    for (const auto& c : pipe_cases) {
        const char* const args[] = {"pipe_probe", c[0], nullptr};
        expect(c[1], run("/bin/pipe_probe", args, no_env, false), 42 << 8);
    }
    // The process-information file system: page-frame files, propagation, a polled mount view
    // and joining a name space by descriptor (the probe's exit code names the failing check).
    {
        const char* const args[] = {"pifs_probe", nullptr};
        expect("process files: frames shared by fork, a mount seen by its peer and a poll, a joined name space",
               run("/bin/pifs_probe", args, no_env, false), 42 << 8);
    }
    // Event descriptors through event poll (the probe's exit code names the failing check's line).
    static const char* const event_cases[][2] = {
        {"three", "event poll: a counter, a timer and a signal descriptor each reported when ready"},
        {"masked", "event poll: the masked wait lets a blocked signal in and restores the mask"},
    };
    for (const auto& c : event_cases) {
        const char* const args[] = {"event_probe", c[0], nullptr};
        expect(c[1], run("/bin/event_probe", args, no_env, false), 42 << 8);
    }
    // Exec from a process of three threads, by a thread other than the leader, by the leader,
    // and by a thread after the leader ended on its own: the new image has the old process id
    // and parent, which waits once for it. Ten rounds each, as the threads end on other CPUs in
    // varying order.
    static const char* const exec_threads[][2] = {
        {"thread", "exec by a thread: the new image is the old process, alone"},
        {"leader", "exec by the leader: the other threads end"},
        {"ended", "exec by a thread after its leader ended: it takes the leader's place"},
    };
    for (const auto& c : exec_threads) {
        const char* who = c[0];
        const char* const args[] = {"thread_exec_probe", who, nullptr};
        long status = 42 << 8, more = -err_child;
        for (int round = 0; round < 10 && status == 42 << 8 && more == -err_child; round++) {
            status = run("/bin/thread_exec_probe", args, no_env, false);
            u32 word = 0;
            more = syscall_call(sys_wait4, -1, long(&word), 1, 0);
        }
        expect(c[1], status, 42 << 8);
        expect("  and its parent sees one exit status", more, -err_child);
    }
    // User locks between threads on four CPUs.
    static const char* const lock_cases[][2] = {
        {"join", "user locks: threads joined through their child-tid words"},
        {"exec", "user locks: a shared-memory child's exec clears its word and wakes the parent"},
        {"contend", "user locks: four threads share a mutex and a condition, nothing lost"},
        {"robust", "user locks: a robust lock's owner ends, its waiter sees owner-died"},
        {"robustpi", "PI user locks: a robust PI lock's owner ends, its blocked waiter takes it over"},
        {"timeout", "user locks: timed waits end, bad input is refused"},
        {"pi", "PI user locks: errors, owner-died take-over, four threads on one lock"},
        {"boost", "PI user locks: a FIFO-90 waiter boosts a normal owner past a FIFO-50 spinner"},
        {"chain", "PI user locks: a FIFO-90 waiter lends its priority through a chain of two owners"},
        {"restart", "user locks: a handled signal restarts a wait unseen (or ends it with -4); a stop keeps a timed end"},
        {"picond", "PI user locks: condition sleepers requeued onto a PI mutex own it in turn"},
        {"file", "user locks: two processes meet on a word of a file page each maps apart"},
    };
    for (const auto& c : lock_cases) {
        const char* const args[] = {"lock_probe", c[0], nullptr};
        expect(c[1], run("/bin/lock_probe", args, no_env, false), 42 << 8);
    }
    // File locks between two processes.
    static const char* const file_lock_cases[][2] = {
        {"range", "file locks: byte ranges refused, waited for, deadlocked, interrupted, dropped at close"},
        {"whole", "file locks: whole-file locks shared through dup and fork, held until the last close"},
        {"lease", "file locks: a write open breaks a read lease, signals its holder and goes on after the release"},
        {"mandatory", "file locks: mandatory locks refuse a non-blocking write and hold back a blocking one"},
        {"xattr", "attributes: trusted names as root only, security names refused to users, user names not kept"},
    };
    for (const auto& c : file_lock_cases) {
        const char* const args[] = {"file_lock_probe", c[0], nullptr};
        expect(c[1], run("/bin/file_lock_probe", args, no_env, false), 42 << 8);
    }
    report_null_call_cycles();
    say(failed ? "runner: failed\n" : "runner: all passed\n");
    // The number of the first failed expectation, never the success code.
    return !failed ? 42 : failed < 256 && failed != 42 ? failed : 255;
}
