// Process tracing from user space: trace_probe <case> runs one case as a tracer of its own
// children and exits 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long req_trace_me = 0, req_peek_data = 2, req_peek_user = 3, req_poke_data = 5, req_poke_user = 6,
               req_cont = 7, req_kill = 8, req_step = 9, req_get_regs = 12, req_set_regs = 13, req_attach = 16,
               req_detach = 17, req_syscall = 24, req_set_options = 0x4200, req_event_message = 0x4201,
               req_get_info = 0x4202, req_set_info = 0x4203, req_get_regset = 0x4204, req_set_regset = 0x4205, req_seize = 0x4206,
               req_interrupt = 0x4207, req_listen = 0x4208;
constexpr long opt_syscall_good = 1, opt_fork = 2, opt_exec = 0x10, opt_exit = 0x40;
constexpr int sig_trap = 5, sig_kill = 9, sig_stop = 19, sig_cont = 18, sig_term = 15;
constexpr u32 wait_untraced = 2, wait_all = 0x40000000;

// The user-area frame, in its word order.
struct regs {
    u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(regs) == 68);
constexpr u32 off_orig_ax = 11 * 4, off_ip = 12 * 4, off_cs = 13 * 4, off_flags = 14 * 4, off_dr = 0xfc;

long trace(long request, long id, long address = 0, long data = 0) {
    return syscall_call(sys_trace, request, id, address, data);
}

u32 wait_for(long id, u32 options = 0) {
    u32 status = 0;
    long r = syscall_call(sys_wait4, id, long(&status), options | wait_all, 0);
    return r == id ? status : 0xdead0000u | u32(-r);
}

constexpr u32 stopped(int sig) { return u32(sig) << 8 | 0x7f; }

// The next stop of a tracee that is not the child signal its own children send it (those are
// passed on as they came).
u32 wait_past_child_signals(long id) {
    for (;;) {
        u32 st = wait_for(id);
        if (st != (u32(sig_chld) << 8 | 0x7f)) return st;
        trace(7, id, 0, sig_chld);
    }
}
constexpr u32 event_stop(int event) { return (u32(sig_trap) | u32(event) << 8) << 8 | 0x7f; }
constexpr u32 exited(int code) { return u32(code) << 8; }

// A child that asks to be traced and stops itself; then runs body and exits with its result.
long traced_child(int (*body)()) {
    long c = syscall_call(sys_fork);
    if (c == 0) {
        if (trace(req_trace_me, 0)) exit_process(90);
        syscall_call(sys_kill, syscall_call(sys_getpid), sig_stop);
        exit_process(body());
    }
    return c;
}

volatile u32 shared_word = 0x1234;
volatile u32 watched_word;
alignas(4) volatile u32 executed;

int quiet_body() { return shared_word == 0xabcd ? 7 : 8; }
int getpid_body() {
    syscall_trap(sys_getpid);
    return 3;
}
int step_body() {
    volatile int i = 0;
    while (i < 100) i = i + 1;
    return 4;
}
int watch_body() {
    watched_word = 5;
    return 6;
}
__attribute__((noinline)) void breakpoint_target() { executed = executed + 1; }
int execute_body() {
    breakpoint_target();
    return int(executed);
}
int fork_exec_body() {
    long g = syscall_call(sys_fork);
    if (g == 0) exit_process(3);
    u32 st = 0;
    syscall_call(sys_wait4, g, long(&st), wait_all, 0);
    static const char* const argv[] = {"trace_probe", "leaf", nullptr};
    static const char* const envp[] = {nullptr};
    syscall_call(sys_execve, long("/bin/trace_probe"), long(argv), long(envp));
    return 91;
}

// Peeks, pokes, the user area, registers, signal information and bad input.
int requests() {
    long c = traced_child(quiet_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    u32 word = 0;
    CHECK(trace(req_peek_data, c, long(&shared_word), long(&word)) == 0 && word == 0x1234);
    CHECK(trace(req_poke_data, c, long(&shared_word), 0xabcd) == 0);
    CHECK(trace(req_peek_data, c, long(0xc1200000), long(&word)) == -5);   // kernel addresses
    CHECK(trace(req_poke_data, c, long(0xc1200000), 0) == -5);
    CHECK(trace(req_peek_data, c, long(&shared_word), long(0xc1200000)) == -14);
    regs r = {};
    CHECK(trace(req_get_regs, c, 0, long(&r)) == 0);
    CHECK(r.cs == 0x73 && r.ip != 0 && r.orig_ax == u32(sys_kill));
    u32 v = 0;
    CHECK(trace(req_peek_user, c, off_ip, long(&v)) == 0 && v == r.ip);
    CHECK(trace(req_peek_user, c, 0x80, long(&v)) == 0 && v == 0);         // past the frame: 0
    CHECK(trace(req_poke_user, c, 0x80, 1) == -5);
    CHECK(trace(req_peek_user, c, 2, long(&v)) == -5);                     // unaligned
    CHECK(trace(req_peek_user, c, 0x11c, long(&v)) == -5);
    CHECK(trace(req_poke_user, c, off_cs, 0x10) == -5);                    // privilege 0
    CHECK(trace(req_poke_user, c, off_cs, 0) == -5);
    CHECK(trace(req_poke_user, c, off_dr + 4 * 4, 0) == -5);
    // Flags never reach the interrupt flag or the I/O privilege level.
    CHECK(trace(req_poke_user, c, off_flags, long(0xffffffff)) == 0);
    CHECK(trace(req_peek_user, c, off_flags, long(&v)) == 0 && (v & 0x3200) == 0x200);
    CHECK(trace(req_set_regs, c, 0, long(&r)) == 0);
    u32 iov[2] = {u32(uptr(&r)), 6};
    CHECK(trace(req_get_regset, c, 1, long(iov)) == -22);                  // not whole words
    iov[1] = 4096;
    CHECK(trace(req_get_regset, c, 1, long(iov)) == 0 && iov[1] == 68);     // cut to the set
    CHECK(trace(req_get_regset, c, 0x77, long(iov)) == -22);
    iov[1] = 68;
    CHECK(trace(req_get_regset, c, 0x201, long(iov)) == -6);               // no I/O bitmap
    signal_info info = {};
    CHECK(trace(req_get_info, c, 0, long(&info)) == 0 && info.signal_number == sig_stop);
    CHECK(trace(req_set_info, c, 0, long(&info)) == 0);
    CHECK(trace(req_set_options, c, 0, 0x80) == -22);
    CHECK(trace(req_cont, c, 0, 65) == -5);
    CHECK(trace(req_cont, c, 0, -1) == -5);                                // no signal number
    CHECK(trace(req_detach, c, 0, -1) == -5);
    CHECK(trace(0x7777, c, 0, 0) == -5);
    CHECK(trace(req_peek_data, 999999, 0, 0) == -3);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == exited(7));

    // The I/O bitmap set of a child that was given port 0x80: all ports closed but that one.
    long p = syscall_call(sys_fork);
    if (p == 0) {
        if (trace(req_trace_me, 0)) exit_process(90);
        if (syscall_call(sys_port_permission, 0x80, 1, 1)) exit_process(91);
        syscall_call(sys_kill, syscall_call(sys_getpid), sig_stop);
        exit_process(0);
    }
    CHECK(wait_for(p) == stopped(sig_stop));
    static u32 bitmap[2048 + 1];
    u32 biov[2] = {u32(uptr(bitmap)), sizeof bitmap};
    CHECK(trace(req_get_regset, p, 0x201, long(biov)) == 0 && biov[1] == 8192);
    CHECK(bitmap[4] == 0xfffffffe && bitmap[0] == ~0u && bitmap[2047] == ~0u);
    CHECK(trace(req_set_regset, p, 0x201, long(biov)) == -95);
    CHECK(trace(req_cont, p, 0, 0) == 0);
    CHECK(wait_for(p) == exited(0));
    return 42;
}

// Attaching to a running process, seizing, interrupting, listening and detaching.
int attach_cases() {
    long c = syscall_call(sys_fork);
    if (c == 0) {
        for (;;) syscall_call(sys_pause);
    }
    CHECK(trace(req_attach, syscall_call(sys_getpid), 0, 0) == -1);    // oneself
    CHECK(trace(req_attach, c, 0, 0) == 0);
    CHECK(trace(req_attach, c, 0, 0) == -1);                            // twice
    CHECK(wait_for(c) == stopped(sig_stop));
    u32 w;
    CHECK(trace(req_peek_data, c, long(&shared_word), long(&w)) == 0);
    CHECK(trace(req_detach, c, 0, 0) == 0);
    CHECK(trace(req_peek_data, c, long(&shared_word), long(&w)) == -3);   // no longer ours
    // Seized: no stop of its own; requests on it while it runs are refused.
    CHECK(trace(req_seize, c, 4, 0) == -5);
    CHECK(trace(req_seize, c, 0, 0x80) == -5);
    CHECK(trace(req_seize, c, 0, 0) == 0);
    CHECK(trace(req_peek_data, c, long(&shared_word), long(&w)) == -3);
    CHECK(trace(req_listen, c, 0, 0) == -3);
    CHECK(trace(req_interrupt, c, 0, 0) == 0);
    CHECK(wait_for(c) == event_stop(128));
    CHECK(trace(req_peek_data, c, long(&shared_word), long(&w)) == 0);
    CHECK(trace(req_listen, c, 0, 0) == 0);
    CHECK(trace(req_detach, c, 0, 0) == -3);                            // listening: not frozen
    CHECK(trace(req_interrupt, c, 0, 0) == 0);
    CHECK(wait_for(c) == event_stop(128));
    CHECK(trace(req_detach, c, 0, 0) == 0);
    syscall_call(sys_kill, c, sig_kill);
    CHECK(wait_for(c) == 9);
    return 42;
}

// System-call stops with the marker: entry (ax -38) and exit alternate.
int syscall_stops() {
    long c = traced_child(getpid_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    CHECK(trace(req_set_options, c, 0, opt_syscall_good) == 0);
    int stops = 0, getpid_entries = 0, getpid_exits = 0;
    bool entry = true;
    u32 st;
    for (;;) {
        CHECK(trace(req_syscall, c, 0, 0) == 0);
        st = wait_for(c);
        if (st != stopped(sig_trap | 0x80)) break;
        stops++;
        regs r = {};
        trace(req_get_regs, c, 0, long(&r));
        if (r.orig_ax == u32(sys_getpid)) {
            if (entry) getpid_entries += r.ax == u32(-38);
            else getpid_exits += r.ax == u32(c);
        }
        entry = !entry;
    }
    CHECK(st == exited(3));
    CHECK(getpid_entries == 1 && getpid_exits == 1);
    CHECK(stops == 3);   // getpid's entry and exit, then the exit call's entry, which never returns
    return 42;
}

// Single steps: each a SIGTRAP stop at a new instruction, the code of a step.
int steps() {
    long c = traced_child(step_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    u32 last = 0;
    int moved = 0;
    for (int i = 0; i < 50; i++) {
        CHECK(trace(req_step, c, 0, 0) == 0);
        CHECK(wait_for(c) == stopped(sig_trap));
        u32 ip = 0;
        trace(req_peek_user, c, off_ip, long(&ip));
        moved += ip != last;
        last = ip;
    }
    signal_info info = {};
    CHECK(trace(req_get_info, c, 0, long(&info)) == 0 && info.signal_number == sig_trap && info.code == 2);
    CHECK(moved == 50);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == exited(4));
    return 42;
}

// Stepping through system calls made by the shared object's fast entry: the step that enters
// the kernel is no fault there, and the task stops again once the call is done.
int syscall_loop_body() {
    for (int i = 0; i < 3; i++) syscall_call(sys_getpid);
    return 9;
}
int steps_through_calls() {
    long c = traced_child(syscall_loop_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    int in_shared_object = 0, stops = 0;
    u32 st = 0;
    for (; stops < 20000; stops++) {
        CHECK(trace(req_step, c, 0, 0) == 0);
        st = wait_for(c);
        if (st != stopped(sig_trap)) break;
        u32 ip = 0;
        trace(req_peek_user, c, off_ip, long(&ip));
        in_shared_object += user_vdso_base && ip >= user_vdso_base && ip < user_vdso_base + 0x2000;
    }
    CHECK(st == exited(9));
    CHECK(!user_vdso_base || in_shared_object > 0);
    return 42;
}

// Fork, exec and exit events; the new child is traced from its start.
int events() {
    long c = traced_child(fork_exec_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    CHECK(trace(req_set_options, c, 0, opt_fork | opt_exec | opt_exit) == 0);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == event_stop(1));
    u32 g = 0;
    CHECK(trace(req_event_message, c, 0, long(&g)) == 0 && g > 0);
    CHECK(wait_for(long(g)) == stopped(sig_stop));
    CHECK(trace(req_cont, long(g), 0, 0) == 0);
    CHECK(wait_for(long(g)) == event_stop(6));
    u32 status = 0;
    CHECK(trace(req_event_message, long(g), 0, long(&status)) == 0 && status == exited(3));
    CHECK(trace(req_cont, long(g), 0, 0) == 0);
    CHECK(wait_for(long(g)) == exited(3));   // the tracer first; the real parent then reaps it
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_past_child_signals(c) == event_stop(4));
    u32 old = 0;
    CHECK(trace(req_event_message, c, 0, long(&old)) == 0 && old == u32(c));
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == event_stop(6));
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == exited(5));
    return 42;
}

// Signals at a tracer stop: cancelled, or replaced by another with the tracer's id.
volatile int usr1_seen, term_seen, term_code, term_pid;
void term_handler(int, signal_info* info, void*) {
    term_seen = 1;
    term_code = info->code;
    term_pid = info->sender_pid;
}
int signal_body() {
    signal_action a = {u32(uptr(term_handler)), 4, 0, 0};
    syscall_call(sys_sigaction, sig_term, long(&a), 0, 8);
    syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1);   // cancelled by the tracer
    syscall_call(sys_kill, syscall_call(sys_getpid), sig_usr1);   // replaced by SIGTERM
    return term_seen && term_code == 0 && term_pid == syscall_call(sys_getppid) ? 11 : 12;
}
int signals() {
    long c = traced_child(signal_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == stopped(sig_usr1));
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == stopped(sig_usr1));
    CHECK(trace(req_cont, c, 0, sig_term) == 0);
    CHECK(wait_for(c) == exited(11));
    return 42;
}

// A tracer killed while its tracee is stopped: the tracee is let go into an ordinary stop.
int tracer_killed() {
    long t = syscall_call(sys_fork);
    if (t == 0) {
        for (;;) syscall_call(sys_pause);
    }
    long r = syscall_call(sys_fork);
    if (r == 0) {
        if (trace(req_attach, t, 0, 0)) exit_process(1);
        u32 st = 0;
        syscall_call(sys_wait4, t, long(&st), wait_all, 0);
        if (st != stopped(sig_stop)) exit_process(2);
        // Let the stop through: the process stops as a whole, its tracer sees it stopped.
        trace(req_cont, t, 0, sig_stop);
        syscall_call(sys_wait4, t, long(&st), wait_all, 0);
        if (st != stopped(sig_stop)) exit_process(4);
        syscall_call(sys_kill, syscall_call(sys_getpid), sig_kill);
        exit_process(3);
    }
    CHECK(wait_for(r) == 9);
    CHECK(wait_for(t, wait_untraced) == stopped(sig_stop));
    // Untraced now and still stopped: a continue is what it waits for.
    u32 w = 0;
    CHECK(trace(req_peek_data, t, long(&shared_word), long(&w)) == -3);
    syscall_call(sys_kill, t, sig_cont);
    syscall_call(sys_kill, t, sig_kill);
    CHECK(wait_for(t) == 9);
    return 42;
}

// A 4-byte write watch in DR0 reports B0 in DR6; an execute breakpoint stops once.
int watch() {
    long c = traced_child(watch_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    CHECK(trace(req_poke_user, c, off_dr, long(0xc0000000)) == -22);    // the kernel's half
    CHECK(trace(req_poke_user, c, off_dr + 7 * 4, 0x10) == -22);         // slot 2 has no address
    u32 v = 1;
    CHECK(trace(req_peek_user, c, off_dr + 7 * 4, long(&v)) == 0 && v == 0);
    CHECK(trace(req_poke_user, c, off_dr, long(&watched_word)) == 0);
    CHECK(trace(req_poke_user, c, off_dr + 7 * 4, 0xd0001) == 0);        // 4-byte write watch
    CHECK(trace(req_peek_user, c, off_dr, long(&v)) == 0 && v == u32(uptr(&watched_word)));
    CHECK(trace(req_peek_user, c, off_dr + 7 * 4, long(&v)) == 0 && v == 0xd0001);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == stopped(sig_trap));
    CHECK(trace(req_peek_user, c, off_dr + 6 * 4, long(&v)) == 0 && (v & 0xf) == 1);
    signal_info info = {};
    CHECK(trace(req_get_info, c, 0, long(&info)) == 0 && info.code == 4);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == exited(6));

    c = traced_child(execute_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    CHECK(trace(req_poke_user, c, off_dr, long(uptr(breakpoint_target))) == 0);
    CHECK(trace(req_poke_user, c, off_dr + 7 * 4, 0x1) == 0);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == stopped(sig_trap));
    u32 ip = 0;
    CHECK(trace(req_peek_user, c, off_ip, long(&ip)) == 0 && ip == u32(uptr(breakpoint_target)));
    CHECK(trace(req_cont, c, 0, 0) == 0);
    CHECK(wait_for(c) == exited(1));
    return 42;
}

// A forced poke into the program's text or the shared object: the tracee gets a private copy,
// what this process (the same file, the same shared object) maps is unchanged.
__attribute__((noinline)) int text_marker() { return 17; }
int poke_body() { return text_marker(); }
int poke_text() {
    long c = traced_child(poke_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    const volatile u32* code = reinterpret_cast<const volatile u32*>(uptr(text_marker));
    u32 mine = *code, seen = 0;
    CHECK(trace(req_poke_data, c, long(code), long(mine ^ 0xffffffffu)) == 0);
    CHECK(trace(req_peek_data, c, long(code), long(&seen)) == 0 && seen == (mine ^ 0xffffffffu));
    CHECK(*code == mine);
    if (user_vdso_base) {
        const volatile u32* v = reinterpret_cast<const volatile u32*>(user_vdso_base + 0x40);
        u32 before = *v;
        long r = trace(req_poke_data, c, long(v), long(before ^ 0x5a5a5a5au));
        CHECK(r == 0 || r == -5);
        if (r == 0) CHECK(trace(req_peek_data, c, long(v), long(&seen)) == 0 && seen == (before ^ 0x5a5a5a5au));
        CHECK(*v == before);
    }
    CHECK(trace(req_kill, c, 0, 0) == 0);
    CHECK(wait_for(c) == 9);
    // A new process of the same program sees the file's own text.
    long d = traced_child(poke_body);
    CHECK(wait_for(d) == stopped(sig_stop));
    CHECK(trace(req_peek_data, d, long(code), long(&seen)) == 0 && seen == mine);
    CHECK(trace(req_cont, d, 0, 0) == 0);
    CHECK(wait_for(d) == exited(17));
    return 42;
}

// A program of four threads traced by its parent, which started it and follows each new
// thread: every thread's own exit reaches the tracer, then the program's.
constexpr long opt_clone = 8;
constexpr int event_clone = 3, helper_threads = 3;
alignas(16) char thread_stacks[helper_threads][8192];
volatile int thread_tid_words[helper_threads];
void helper_thread(void*) { syscall_call(sys_getpid); }
int threads_body() {
    for (int i = 0; i < helper_threads; i++) {
        thread_tid_words[i] = -1;
        if (thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                             thread_stacks[i] + sizeof thread_stacks[i], helper_thread, nullptr,
                             &thread_tid_words[i]) <= 0)
            return 20;
    }
    // Each helper ends by its own exit call (which clears its word and wakes this thread)
    // before this one ends the program.
    for (volatile int& w : thread_tid_words) {
        for (int v; (v = __atomic_load_n(&w, __ATOMIC_ACQUIRE)) != 0;)
            syscall_call(sys_user_lock, long(&w), lock_wait, v, 0, 0, 0);
    }
    return 13;
}
int threads() {
    long c = traced_child(threads_body);
    CHECK(wait_for(c) == stopped(sig_stop));
    CHECK(trace(req_set_options, c, 0, opt_clone) == 0);
    CHECK(trace(req_cont, c, 0, 0) == 0);
    int clones = 0, starts = 0, thread_exits = 0;
    for (int n = 0; n < 100; n++) {
        u32 st = 0;
        long id = syscall_call(sys_wait4, -1, long(&st), wait_all, 0);
        if (id <= 0) {
            CHECK(false);
            break;
        }
        if (id == c && st == event_stop(event_clone)) {
            clones++;
            CHECK(trace(req_cont, c, 0, 0) == 0);
        } else if (id == c) {
            CHECK(st == exited(13));
            break;
        } else if (st == stopped(sig_stop)) {
            starts++;   // a new thread, traced from its start
            CHECK(trace(req_cont, id, 0, 0) == 0);
        } else {
            // A helper's own status, or the program's once the first thread ended it as a whole
            // (the wait then reports the group's code).
            if (st != exited(0) && st != exited(13)) return 60 + int(st >> 8);
            thread_exits++;
        }
    }
    if (clones != helper_threads) return 70 + clones;
    if (starts != helper_threads) return 80 + starts;
    if (thread_exits != helper_threads) return 90 + thread_exits;
    return 42;
}

// A debugger's breakpoint in a threaded program: the tracer attaches to a running program,
// follows its threads (clone events), plants int3 at the start of a function every thread
// calls, and at each trap stop puts the byte back and rewinds the ip over it. A thread that hit
// the breakpoint before it was removed is rewound the same way; every thread runs on to a
// clean exit. The program is not the tracer's own child (it is a grandchild, as a program a
// debugger attaches to is), and its parent reaps it.
constexpr int bp_threads = 3, bp_rounds = 50;
volatile int bp_go;
volatile int bp_calls;
volatile int bp_tids[bp_threads];
alignas(16) char bp_stacks[bp_threads][8192];
__attribute__((noinline)) void bp_work() { __atomic_add_fetch(&bp_calls, 1, __ATOMIC_RELAXED); }
void bp_thread(void*) {
    for (int i = 0; i < bp_rounds; i++) bp_work();
}
int threaded_body() {
    // The tracer sets the word once it is attached; a tracer that never comes ends the wait.
    for (int i = 0; i < 3000 && !bp_go; i++) {
        const u32 ten_ms[2] = {0, 10000000};
        syscall_call(sys_nanosleep, long(ten_ms), 0);
    }
    if (!bp_go) return 21;
    for (int i = 0; i < bp_threads; i++) {
        bp_tids[i] = -1;
        if (thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                             bp_stacks[i] + sizeof bp_stacks[i], bp_thread, nullptr, &bp_tids[i]) <= 0)
            return 20;
    }
    bp_thread(nullptr);
    for (int i = 0; i < bp_threads; i++)
        while (__atomic_load_n(&bp_tids[i], __ATOMIC_ACQUIRE)) syscall_call(sys_sched_yield);
    return bp_calls == (bp_threads + 1) * bp_rounds ? 13 : 14;
}
int threaded_breakpoint() {
    int fds[2] = {-1, -1};
    CHECK(syscall_call(sys_pipe, long(fds)) == 0);
    long a = syscall_call(sys_fork);
    if (a == 0) {
        long g = syscall_call(sys_fork);
        if (g == 0) exit_process(threaded_body());
        syscall_call(sys_write, fds[1], long(&g), sizeof g);
        u32 st = 0;
        syscall_call(sys_wait4, g, long(&st), 0, 0);
        exit_process(st == exited(13) ? 0 : 1);
    }
    long g = 0;
    CHECK(syscall_call(sys_read, fds[0], long(&g), sizeof g) == sizeof g && g > 0);
    CHECK(trace(req_attach, g, 0, 0) == 0);
    CHECK(wait_for(g) == stopped(sig_stop));
    CHECK(trace(req_set_options, g, 0, opt_clone) == 0);
    const long at = long(uptr(bp_work));
    u32 text = 0;
    CHECK(trace(req_peek_data, g, at, long(&text)) == 0);
    CHECK(trace(req_poke_data, g, at, long((text & ~0xffu) | 0xcc)) == 0);
    CHECK(trace(req_poke_data, g, long(&bp_go), 1) == 0);
    CHECK(trace(req_cont, g, 0, 0) == 0);
    int traps = 0, clones = 0, stops = 0;
    bool planted = true;
    u32 a_status = ~0u;
    for (int round = 0; round < 1000 && a_status == ~0u; round++) {
        u32 st = 0;
        long id = syscall_call(sys_wait4, -1, long(&st), wait_all, 0);
        if (id <= 0) break;
        if ((st & 0xff) != 0x7f) {           // a thread ended; the program's leader last
            if (id == g) CHECK(st == exited(13));
            if (id == a) a_status = st;       // the program's own parent saw it end
            continue;
        }
        long resume_with = 0;
        if (st == event_stop(3)) {
            clones++;
        } else if (st == stopped(sig_stop)) {
            stops++;                          // a new thread's first stop
        } else if (st == stopped(sig_trap)) {
            u32 ip = 0;
            signal_info info = {};
            CHECK(trace(req_peek_user, id, off_ip, long(&ip)) == 0 && ip == u32(at) + 1);
            CHECK(trace(req_get_info, id, 0, long(&info)) == 0 && info.code == 0x80);
            // Through the stopped thread: the others may be running.
            if (planted) CHECK(trace(req_poke_data, id, at, long(text)) == 0);
            planted = false;
            CHECK(trace(req_poke_user, id, off_ip, long(ip - 1)) == 0);
            traps++;
        } else {
            CHECK(false);                     // the breakpoint must not arrive as anything else
            resume_with = (st >> 8) & 0xff;
        }
        trace(req_cont, id, 0, resume_with);
    }
    CHECK(a_status == exited(0));
    CHECK(traps >= 1 && !planted);
    CHECK(clones == bp_threads && stops == bp_threads);
    if (a_status == ~0u) {
        // Given up: end the program and reap what this tracer holds, so that its parent ends.
        syscall_call(sys_kill, g, sig_kill);
        while (syscall_call(sys_wait4, -1, 0, wait_all, 0) > 0) {
        }
    }
    return 42;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 2;
    const char* c = argv[1];
    int r = same(c, "requests") ? requests() : same(c, "attach") ? attach_cases()
          : same(c, "syscalls") ? syscall_stops() : same(c, "steps") ? steps()
          : same(c, "events") ? events() : same(c, "signals") ? signals()
          : same(c, "killed") ? tracer_killed() : same(c, "watch") ? watch()
          : same(c, "poketext") ? poke_text() : same(c, "stepcalls") ? steps_through_calls()
          : same(c, "threads") ? threads()
          : same(c, "threadbreak") ? threaded_breakpoint() : same(c, "leaf") ? 5 : 3;
    return !failed_line ? r : failed_line < 256 && failed_line != 42 ? failed_line : 255;
}
