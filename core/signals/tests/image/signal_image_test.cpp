// Signals on the real scheduler over four CPUs, before user programs exist: handler frames
// built on a kernel stack under a lifted user limit and read back by both return calls,
// cross-CPU wake-ups of interruptible and killable sleepers, and the interval timers.
#include "base/image_test.h"
#include "base/sched_api.h"
#include "core/signals/interval_timer.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "core/process/clone_flags.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/wait_child.h"
#include "sched/rcu/rcu.h"
#include "x86/task/thread_copy.h"
#include "irq_time/timers/posix_timers.h"
#include "sched/waits/completion.h"
#include "x86/entry/register_frame.h"
#include "x86/fpu/signal_frame.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Runs each case on a system thread of its own: run_on starts the body, the test waits on the done
// completion and then judges the errors or step the body left in its run_result. Bodies set up
// their own signal actions, address limit and timers, since these belong to the task they run on.
// Apart from the group-stop threads, which run the delivery loop, pending signals are dequeued
// directly or flushed. The address in fake_handler is therefore not jumped to: it makes a signal
// count as handled, and the frame case compares it with the frame's ip.
constexpr u32 fake_handler = 0x0804a000;

// Shared by a test and its body. step holds the line of the first failed CHECK, 0 if none failed;
// killable_body also uses it as a progress mark. ready says the body can be sent signals, done
// that the results are final.
struct run_result {
    int errors;
    int step;
    task_record* task;
    completion_record ready;
    completion_record done;
};

// Needs a run_result pointer named r in scope. A failure is recorded and the body goes on, so it
// still reaches completion_signal and the waiting test does not hang; errors counts all failures,
// step keeps only the first.
#define CHECK(cond)              \
    do {                         \
        if (!(cond)) {           \
            r->errors++;         \
            if (!r->step) r->step = __LINE__; \
        }                        \
    } while (0)

// A system thread ignores every signal: the cases take the ones they use back.
void take_signals(std::initializer_list<int> sigs) {
    // The table is the calling task's, so a body must call this itself, before a signal is sent to
    // it. Signal s sits at index s - 1. SIGKILL gets the default action so that it stays fatal.
    signal_handler_table* h = current_task()->handler_table;
    for (int s : sigs) h->actions[s - 1] = {s == sig_kill ? signal_handler_default : fake_handler, 0, 0, {0}};
}

// Both completions are set up before the thread starts, because the body may signal them before
// this returns. step is not reset here: callers pass a static run_result, which starts out as
// zero.
void run_on(void (*fn)(void*), run_result* r, const char* name, int cpu) {
    completion_init(&r->ready);
    completion_init(&r->done);
    r->errors = 0;
    r->task = system_thread_run(fn, r, name, cpu);
    image_expect(!is_err(r->task));
}

alignas(16) u8 frame_stack[8192];

void frames_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    task_record* t = current_task();
    thread_record* th = current_thread();
    u32 saved_limit = th->user_address_limit;
    // The frame is written to and read from kernel memory through the user-access paths, which
    // would refuse these addresses under the normal limit.
    th->user_address_limit = ~0u;
    take_signals({sig_usr1, 40});
    signal_set saved_mask = t->blocked;
    // Signal 35 is bit 34, in the upper half of the set, and SIGHUP is bit 0: a frame that saved
    // or restored only 32 bits of the mask would fail the later comparisons.
    t->blocked.bits = signal_bit(sig_hup) | signal_bit(35);
    register_frame f{};
    f.cs = 0x73;
    f.ss = f.ds = f.es = 0x7b;
    f.bx = 0x11;
    f.ax = 0x77;
    // By the Linux x86 convention an orig_ax of -1 means the frame did not come from a system
    // call, so delivery has no call to restart and leaves ip and ax as they are.
    f.orig_ax = ~0u;
    f.ip = 0x08048000;
    f.flags = 0x246;
    f.sp = u32(uptr(frame_stack + sizeof(frame_stack)));
    register_frame before = f;
    signal_info_record info{};
    info.signal_number = sig_usr1;
    signal_action classic = {fake_handler, 0, 0, {0}};
    CHECK(signal_frame_deliver(sig_usr1, &info, &classic, &f) == 0);
    // The i386 ABI wants sp + 4 to be a multiple of 16 on function entry, where sp points at the
    // return address: 12 + 4 = 16. The signal number is also passed in ax.
    CHECK(f.sp % 16 == 12 && f.ip == fake_handler && f.ax == u32(sig_usr1));
    // The action has no flags and an empty mask, so delivery adds just the signal itself to the
    // blocked set while its handler would run.
    CHECK(t->blocked.bits == (signal_bit(sig_hup) | signal_bit(35) | signal_bit(sig_usr1)));
    // Stands in for what runs before the call: the handler's return pops the return address and
    // the classic return stub pops the signal number, 4 bytes each. The real-time frame below
    // needs only the first 4.
    f.sp += 8;
    f.ax = sigreturn_call(&f);   // the call's result is the restored ax
    CHECK(f.ax == 0x77);
    CHECK(f.sp == before.sp && f.ip == before.ip && f.bx == 0x11);
    CHECK(t->blocked.bits == (signal_bit(sig_hup) | signal_bit(35)));
    // Real-time frame: a context that asks for the interrupt flag and IOPL gets neither.
    signal_action rt = {fake_handler, signal_action_info, 0, {0}};
    CHECK(signal_frame_deliver(40, &info, &rt, &f) == 0);
    u32 F = f.sp;
    // Edits the saved context inside the frame, as a handler could do, before the return call
    // reads it back.
    auto* ctx = reinterpret_cast<signal_context*>(uptr(F + offsetof(realtime_signal_frame, context)));
    ctx->flags = 0x3200 | 0x20000 | 0x1;   // IOPL 3, IF, VM, carry
    ctx->cs = 0x60;
    // The interrupt flag is clear here, so if it showed up after the return it could only have
    // come from the context.
    f.flags = 0x46;
    f.sp = F + 4;
    CHECK(signal_return_realtime_call(&f) == 0x77);
    // From 0x46 the zero and parity bits (0x44) go, because the context has them clear; the fixed
    // bit 0x2 stays and carry is added, giving 0x3. The selector 0x60 comes back with its
    // privilege bits set to 3, as 0x63.
    CHECK(f.flags == 0x3 && f.cs == 0x63);   // only carry came from the context
    CHECK(t->blocked.bits == (signal_bit(sig_hup) | signal_bit(35)));
    t->blocked = saved_mask;
    th->user_address_limit = saved_limit;
    completion_signal(&r->done);
}

KERN_IMAGE_TEST(kernel_task_builds_frames_and_both_return_calls_restore_them) {
    // Static, because the body's thread may still be inside completion_signal when the wait
    // returns; on the test's stack the record could be gone by then.
    static run_result r;
    run_on(frames_body, &r, "sigframes", 2);
    completion_wait(&r.done);
    image_expect_eq(r.step, 0);
}

// Sleeps interruptibly until a signal is pending, then takes it.
void interruptible_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    take_signals({sig_usr1});
    completion_signal(&r->ready);
    while (!thread_flag_test(current_thread(), tif_signal_pending)) {
        // The state is set before the flag is tested again. A signal arriving after the loop's
        // test but before this store finds a running task and has nobody to wake; the second test
        // sees it and skips the sleep. One arriving later sets the task running again.
        __atomic_store_n(&current_task()->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
        if (!thread_flag_test(current_thread(), tif_signal_pending)) run_scheduler();
        // Needed when the second test skipped the scheduler: the task would otherwise go on while
        // marked as a sleeper.
        __atomic_store_n(&current_task()->run_state, task_state_running, __ATOMIC_SEQ_CST);
    }
    signal_flush_all(current_task());
    completion_signal(&r->done);
}

// Nothing signals this completion, so only a fatal signal can end the wait on it.
completion_record never;

void killable_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    take_signals({sig_usr1, sig_kill});
    completion_signal(&r->ready);
    int got = completion_wait_killable(&never);
    CHECK(got < 0);
    CHECK(fatal_signal_pending(current_task()));
    // Tells the test that the sleep is over. As this overwrites step, the test judges this body by
    // errors instead.
    __atomic_store_n(&r->step, 1, __ATOMIC_SEQ_CST);
    completion_signal(&r->done);
}

KERN_IMAGE_TEST(signal_from_another_cpu_wakes_interruptible_sleeps_and_killable_ones_only_for_sigkill) {
    static run_result a, k;
    completion_init(&never);
    run_on(interruptible_body, &a, "sigsleep", 1);
    completion_wait(&a.ready);
    // ready is signalled before the sleep begins, so a couple of ticks let the body really fall
    // asleep; the signal should meet a sleeper, not a running task.
    sleep_timeout_uninterruptible(2);
    image_expect_eq(signal_send_info(sig_usr1, signal_info_private, a.task, false), 0);
    completion_wait(&a.done);
    image_expect_eq(a.errors, 0);

    run_on(killable_body, &k, "sigkill", 3);
    completion_wait(&k.ready);
    sleep_timeout_uninterruptible(2);
    image_expect_eq(signal_send_info(sig_usr1, signal_info_private, k.task, false), 0);
    sleep_timeout_uninterruptible(5);
    // SIGUSR1 has a handler and is pending by now, yet a killable sleep must not end for it. A
    // step of 1 here would mean that it did.
    image_expect_eq(__atomic_load_n(&k.step, __ATOMIC_SEQ_CST), 0);   // still asleep
    image_expect_eq(signal_send_info(sig_kill, signal_info_private, k.task, false), 0);
    completion_wait(&k.done);
    image_expect_eq(k.errors, 0);
}

bool take_info_within(int sig, signal_info_record* info);

// Waits up to about two seconds for the signal, then takes it (as delivery would,
// re-arming what re-arms on dequeue).
bool take_within(int sig) {
    signal_info_record info;
    return take_info_within(sig, &info);
}

void timers_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    take_signals({sig_alrm, sig_prof, sig_vtalrm});
    // The real timer: periodic, re-armed each time its SIGALRM is taken.
    interval_timer_value v = {{0, 20000}, {0, 20000}}, old{};
    CHECK(interval_timer_write(itimer_real, &v, &old) == 0);
    CHECK(take_within(sig_alrm));
    // The second signal shows the re-arming: the timer is started again when the first one is
    // dequeued, so a dequeue that left this out would time out here.
    CHECK(take_within(sig_alrm));
    interval_timer_value now{};
    CHECK(interval_timer_read(itimer_real, &now) == 0 && now.interval.microseconds == 20000);
    v = {};
    CHECK(interval_timer_write(itimer_real, &v, nullptr) == 0);
    CHECK(interval_timer_read(itimer_real, &now) == 0 && now.value.seconds == 0 && now.value.microseconds == 0);
    // alarm: the previous alarm's seconds, rounded, never 0 while one is pending.
    CHECK(alarm_arm_seconds(5) == 0);
    // Slightly less than five seconds remain, say 4.99, so cutting off the fraction would give 4.
    // Arming with 0 also cancels the alarm.
    CHECK(alarm_arm_seconds(0) == 5);
    // The profiling timer counts this thread's CPU time.
    v = {{0, 0}, {0, 30000}};
    CHECK(interval_timer_write(itimer_prof, &v, nullptr) == 0);
    bool prof = false;
    // Only consumed CPU time moves this timer, so the body spins between looks instead of using
    // take_within, which sleeps. The empty asm keeps the compiler from removing the loop.
    for (u32 spin = 0; spin < 400 && !prof; spin++) {
        for (u32 i = 0; i < 200000; i++) asm volatile("" ::: "memory");
        // signal_dequeue takes the set of signals to leave alone, so inverting one bit makes that
        // signal the only candidate.
        signal_set not_taken = {~signal_bit(sig_prof)};
        signal_info_record info;
        u32 f;
        signal_handler_table* h = task_handler_table_lock(current_task(), &f);
        prof = signal_dequeue(current_task(), &not_taken, &info) == sig_prof;
        task_handler_table_unlock(h, f);
    }
    CHECK(prof);
    signal_flush_all(current_task());
    completion_signal(&r->done);
}

KERN_IMAGE_TEST(real_and_profiling_interval_timers_deliver) {
    static run_result r;
    run_on(timers_body, &r, "sigtimers", 1);
    completion_wait(&r.done);
    image_expect_eq(r.errors, 0);
}

// Takes one instance of sig within about two seconds; its record in info.
bool take_info_within(int sig, signal_info_record* info) {
    task_record* t = current_task();
    for (int i = 0; i < 200; i++) {
        signal_set not_taken = {~signal_bit(sig)};
        u32 f;
        signal_handler_table* h = task_handler_table_lock(t, &f);
        int got = signal_dequeue(t, &not_taken, info);
        task_handler_table_unlock(h, f);
        if (got == sig) return true;
        // An interruptible sleep of one tick, 200 times at most. Any other pending signal stays
        // queued, because the mask kept it from being dequeued.
        sleep_timeout_interruptible(1);
    }
    return false;
}

void posix_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    thread_record* th = current_thread();
    u32 saved_limit = th->user_address_limit;
    th->user_address_limit = ~0u;
    take_signals({sig_usr1});
    // Ignored on purpose, for the second timer: its expiries must not leave a pending signal.
    current_task()->handler_table->actions[sig_usr2 - 1].handler = signal_handler_ignore;
    signal_event ev = {0x55, sig_usr1, notify_signal, 0, {}};
    s32 id = -1, quiet = -1;
    CHECK(posix_timer_create_call(clock_id_monotonic, &ev, &id) == 0);
    timer_setting s = {{0, 10000000}, {0, 10000000}};
    CHECK(posix_timer_settime_call(id, 0, &s, nullptr) == 0);
    // The signal stays queued while about ten periods pass: they come back as overruns.
    sleep_timeout_uninterruptible(10);
    signal_info_record info{};
    CHECK(take_info_within(sig_usr1, &info));
    CHECK(info.code == code_posix_timer && info.value == 0x55 && info.timer_id == id);
    // About nine missed periods are expected; the low bound leaves room for late ticks on a loaded
    // machine.
    CHECK(info.overrun >= 3);
    CHECK(posix_timer_overrun_call(id) == info.overrun);
    CHECK(take_info_within(sig_usr1, &info));   // re-armed when taken
    // An ignored periodic timer keeps running without a signal.
    signal_event quiet_ev = {0, sig_usr2, notify_signal, 0, {}};
    CHECK(posix_timer_create_call(clock_id_monotonic, &quiet_ev, &quiet) == 0);
    CHECK(posix_timer_settime_call(quiet, 0, &s, nullptr) == 0);
    sleep_timeout_uninterruptible(5);
    timer_setting now{};
    CHECK(posix_timer_gettime_call(quiet, &now) == 0);
    // The remaining time must still be ahead although several periods have passed, which shows
    // that the timer moved on without a signal being taken.
    CHECK(now.interval.nanoseconds == 10000000 && (now.value.nanoseconds > 0 || now.value.seconds > 0));
    CHECK(!(current_task()->signal_record->shared_pending.signals.bits & signal_bit(sig_usr2)));
    CHECK(posix_timer_delete_call(quiet) == 0);
    CHECK(posix_timer_delete_call(id) == 0);
    // The first delete freed the id, so a second one must not find a timer.
    CHECK(posix_timer_delete_call(id) == -einval);
    signal_flush_all(current_task());
    th->user_address_limit = saved_limit;
    completion_signal(&r->done);
}

// Group stop: a process of three threads, each running the delivery loop as its way back
// to user mode would.
struct stop_case {
    int members;
    int errors;
};
// Global because the spawned threads are passed no argument. members is raised atomically by all
// three of them, errors only by the leader.
stop_case stop_state;

int stop_member(void*) {
    __atomic_fetch_add(&stop_state.members, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        signal_info_record info;
        signal_action ka;
        signal_next_for_delivery(&info, &ka, nullptr);   // stops inside; SIGKILL ends the process
        sleep_timeout_interruptible(1);
    }
}

// A thread of the same process must share signal handlers, and sharing handlers requires sharing
// memory; a spawn with clone_thread alone would be refused.
constexpr u32 member_flags = clone_thread | clone_share_handlers | clone_share_memory | clone_share_files |
                             clone_share_fs_context;

int stop_leader(void*) {
    signal_handler_table* h = current_task()->handler_table;
    // The spawning body is a system thread that ignores signals, and its child starts from a copy
    // of that table. The defaults are put back before the members exist, who share this table.
    for (int s : {sig_stop, sig_cont, sig_kill}) h->actions[s - 1].handler = signal_handler_default;
    for (int i = 0; i < 2; i++)
        if (kernel_thread_spawn(stop_member, nullptr, member_flags) <= 0) stop_state.errors++;
    // The leader becomes the third member after spawning two, which gives the count of 3 that
    // group_stop_body waits for.
    return stop_member(nullptr);
}

// Waits for the process flags of c to become `flags`, up to about two seconds.
bool flags_within(task_record* c, u32 flags) {
    for (int i = 0; i < 200; i++) {
        // Compares the whole flags word, so a stopped process with some further flag set does not
        // match.
        if (__atomic_load_n(&c->signal_record->flags, __ATOMIC_ACQUIRE) == flags) return true;
        sleep_timeout_uninterruptible(1);
    }
    return false;
}

void group_stop_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    thread_record* th = current_thread();
    th->user_address_limit = ~0u;
    // An ignored SIGCHLD would not be queued, and by the usual Unix rule the child would then be
    // reaped by itself, leaving wait4 no status to collect.
    take_signals({sig_chld});
    stop_state = {};
    int pid = kernel_thread_spawn(stop_leader, nullptr, sig_chld);
    CHECK(pid > 0);
    for (int i = 0; i < 200 && __atomic_load_n(&stop_state.members, __ATOMIC_SEQ_CST) < 3; i++)
        sleep_timeout_uninterruptible(1);
    CHECK(stop_state.members == 3 && stop_state.errors == 0);
    rcu_reader_enter();
    task_record* c = task_by_number(pid);
    // The reference is taken inside the RCU section, while the record cannot go away; it keeps c
    // valid through the kill and the wait, until task_record_put.
    if (c) task_record_get(c);
    rcu_reader_exit();
    CHECK(c);
    if (!c) {
        // The early way out must signal done too, or the test would wait forever.
        completion_signal(&r->done);
        return;
    }
    CHECK(signal_send_info(sig_stop, signal_info_private, c, true) == 0);
    CHECK(flags_within(c, process_flag_stopped));
    task_record* t = c;
    int stopped = 0;
    // The thread list is a ring, so the walk starts at the leader and ends on coming back to it.
    // All three must be in the stopped state, not just the process flagged as stopped.
    do {
        stopped += __atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) == (task_state_stopped | task_state_wakekill);
        t = thread_group_next(t);
    } while (t != c);
    CHECK(stopped == 3);
    signal_info_record info{};
    CHECK(take_info_within(sig_chld, &info));
    CHECK(info.code == child_code(child_stopped) && info.status == sig_stop && info.sender_pid == pid);
    // Gives a wrong second notice time to arrive; the first one has already been dequeued above.
    sleep_timeout_uninterruptible(5);
    CHECK(!(current_task()->signal_record->shared_pending.signals.bits & signal_bit(sig_chld)));   // one notice
    CHECK(signal_send_info(sig_cont, signal_info_private, c, true) == 0);
    CHECK(take_info_within(sig_chld, &info));
    CHECK(info.code == child_code(child_continued) && info.status == sig_cont);
    CHECK(signal_send_info(sig_kill, signal_info_private, c, true) == 0);
    u32 status = 0;
    s32 got;
    // The SIGCHLD of the dying child can interrupt the wait before the status is collected, so the
    // call is repeated. In the status, the low seven bits hold the signal that ended the process.
    do got = wait4_call(pid, &status, 0, nullptr);
    while (got == -erestart_sys);
    CHECK(got == pid && (status & 0x7f) == u32(sig_kill));
    task_record_put(c);
    signal_flush_all(current_task());
    completion_signal(&r->done);
}

KERN_IMAGE_TEST(three_threads_stop_as_a_group_with_one_parent_notice_then_continue) {
    static run_result r;
    run_on(group_stop_body, &r, "sigstop", -1);
    completion_wait(&r.done);
    image_expect_eq(r.step, 0);
}

// A sleep on the process's CPU time ends once a busy thread of the process used it up.
u32 busy_stop;
int busy_member(void*) {
    // Kernel code is not preempted: the loop offers the CPU to the woken sleeper.
    while (!__atomic_load_n(&busy_stop, __ATOMIC_ACQUIRE)) voluntary_resched();
    return 0;
}

void cpu_sleep_body(void* p) {
    auto* r = static_cast<run_result*>(p);
    current_thread()->user_address_limit = ~0u;
    busy_stop = 0;
    // The sibling burns the CPU time while this thread sleeps; without it the process clock would
    // stand still and the sleep would not end.
    int tid = kernel_thread_spawn(busy_member, nullptr, member_flags);
    CHECK(tid > 0);
    time_spec req = {0, 30000000};
    long got = clock_nanosleep_call(-6, 0, &req, nullptr);   // this process, scheduler time
    CHECK(got == 0);
    CHECK(current_task()->signal_record->cputime_run >= 30000000u);
    // In the Linux encoding -2 differs from -6 by the bit of value 4, which selects the calling
    // thread's own clock. That clock does not advance while the thread sleeps, so the call must
    // refuse it.
    CHECK(clock_nanosleep_call(-2, 0, &req, nullptr) == -einval);
    __atomic_store_n(&busy_stop, 1u, __ATOMIC_RELEASE);
    // Waits, for a bounded time, until the sibling has left the process and only this thread is
    // counted.
    for (int i = 0; i < 200 && current_task()->signal_record->thread_count > 1; i++) sleep_timeout_uninterruptible(1);
    completion_signal(&r->done);
}

KERN_IMAGE_TEST(a_sleep_on_the_process_cpu_clock_ends_when_a_sibling_used_the_time) {
    static run_result r;
    run_on(cpu_sleep_body, &r, "sigcpusleep", -1);
    completion_wait(&r.done);
    image_expect_eq(r.step, 0);
}

KERN_IMAGE_TEST(posix_timer_signals_carry_the_periods_missed_as_overruns) {
    static run_result r;
    run_on(posix_body, &r, "sigposix", 2);
    completion_wait(&r.done);
    image_expect_eq(r.step, 0);
}

}  // namespace
}  // namespace kern
