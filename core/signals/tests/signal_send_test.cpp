// Sending: the ignore decision, the thread choice and fatal shortcut, the per-user pending
// limit and its override, job-control cancelling, and the order in which signals are taken.
#include <gtest/gtest.h>

#include "core/tests/signal_fixture.h"

namespace kern {
namespace {

using signal_send_test = signal_test;

TEST_F(signal_send_test, prepare_decides_ignored_by_handler_block_trace_and_unkillable) {
    task_record* c = fork_from(self);
    // Result 1 means the send goes on, 0 that the signal is dropped. An unkillable process drops
    // only a default action: SIGTERM passes if it is forced or has a handler.
    struct row {
        int sig;
        u32 handler;
        bool blocked, traced, unkillable, forced;
        int result;
    } rows[] = {
        {sig_usr1, signal_handler_default, false, false, false, false, 1},
        {sig_usr1, signal_handler_ignore, false, false, false, false, 0},
        {sig_usr1, signal_handler_ignore, true, false, false, false, 1},   // blocked: kept for later
        {sig_chld, signal_handler_default, false, false, false, false, 0},  // ignored by default
        {sig_chld, 0x8000, false, false, false, false, 1},
        {sig_usr1, signal_handler_ignore, false, true, false, false, 1},   // the tracer sees it
        {sig_term, signal_handler_default, false, false, true, false, 0},
        {sig_term, signal_handler_default, false, false, true, true, 1},
        {sig_term, 0x8000, false, false, true, false, 1},
        {40, signal_handler_default, false, false, false, false, 1},
    };
    // Each round sets the handler, the blocked set, the tracing and the flags anew, so no row
    // depends on the one before it.
    for (const row& r : rows) {
        set_handler(c, r.sig, r.handler);
        c->blocked.bits = r.blocked ? signal_bit(r.sig) : 0;
        c->trace_flags = r.traced;
        c->signal_record->flags = r.unkillable ? process_flag_unkillable : 0;
        EXPECT_EQ(signal_prepare(r.sig, c, r.forced), r.result) << r.sig << " " << r.handler;
    }
    c->trace_flags = 0;
    c->signal_record->flags = 0;
    c->blocked.bits = 0;
    set_handler(c, sig_usr1, signal_handler_ignore);
    // A dropped signal is not an error to the sender: the call returns 0, and only the pending set
    // shows that nothing happened.
    EXPECT_EQ(signal_send_info(sig_usr1, signal_info_private, c, true), 0);
    EXPECT_EQ(shared(c), 0u);   // ignored signals are not set pending
}

TEST_F(signal_send_test, fatal_default_signal_kills_every_thread_at_send_but_a_dump_signal_does_not) {
    task_record* c = fork_from(self);
    task_record* t2 = fork_from(c, thread_flags);
    task_record* t3 = fork_from(c, thread_flags);
    ASSERT_EQ(signal_send_info(sig_quit, signal_info_private, c, true), 0);
    EXPECT_EQ(c->signal_record->flags, 0u);   // the thread that takes it dumps core first
    // SIGQUIT waits in the shared set, so no thread has anything of its own and the process is not
    // yet marked as exiting.
    for (task_record* t : {c, t2, t3}) EXPECT_EQ(own(t), 0u);
    ASSERT_EQ(signal_send_info(sig_term, signal_info_private, c, true), 0);
    EXPECT_EQ(c->signal_record->flags, process_flag_group_exit);
    // The threads are ended by SIGKILL, but the exit code keeps the signal that was sent, so a
    // parent sees SIGTERM.
    EXPECT_EQ(c->signal_record->group_exit_code, u32(sig_term));
    for (task_record* t : {c, t2, t3}) {
        EXPECT_TRUE(own(t) & signal_bit(sig_kill));
        EXPECT_TRUE(thread_flag_test(t->stack, tif_signal_pending));
    }
    // A handled signal chooses one thread: the first that does not block it.
    task_record* d = fork_from(self);
    task_record* d2 = fork_from(d, thread_flags);
    set_handler(d, sig_usr2, 0x8000);
    // With the main thread blocking the signal, the choice has to move on to d2. Only d2 is
    // flagged to look at its signals, while d is left alone.
    d->blocked.bits = signal_bit(sig_usr2);
    ASSERT_EQ(signal_send_info(sig_usr2, signal_info_private, d, true), 0);
    EXPECT_EQ(d->signal_record->current_target, d2);
    EXPECT_TRUE(thread_flag_test(d2->stack, tif_signal_pending));
    EXPECT_FALSE(thread_flag_test(d->stack, tif_signal_pending));
    for (task_record* t : {c, t2, t3, d, d2}) flush(t);
}

TEST_F(signal_send_test, pending_limit_is_overridden_for_classic_signals_only) {
    task_record* c = fork_from(self);
    c->signal_record->limits[11] = {0, 0};
    per_user_record* u = c->real_credentials->user;
    // The count belongs to the user, not to the process, so the test compares with this starting
    // value instead of zero.
    s32 before = u->pending_signals;
    for (int sig : {sig_usr1, sig_usr2, 40, 41, 42}) set_handler(c, sig, 0x8000);
    // A classic kill overrides the limit and keeps its true sender.
    ASSERT_EQ(signal_send_info(sig_usr1, signal_info_none, c, true), 0);
    // The limit is zero, yet a full entry is queued and charged to the user.
    EXPECT_EQ(queued(&c->signal_record->shared_pending, sig_usr1), 1);
    EXPECT_EQ(u->pending_signals, before + 1);
    // A queued real-time send is refused with nothing set.
    signal_info_record info{};
    info.signal_number = 40;
    info.code = code_queued;
    EXPECT_EQ(signal_send_info(40, &info, c, true), -eagain);
    EXPECT_FALSE(shared(c) & signal_bit(40));
    // A real-time kill is set without information, made up at delivery.
    ASSERT_EQ(signal_send_info(41, signal_info_none, c, true), 0);
    EXPECT_TRUE(shared(c) & signal_bit(41));
    // The bit is set but no entry stands behind it, so the sender is lost: the dequeue further
    // down finds pid 0 with code_user.
    EXPECT_EQ(queued(&c->signal_record->shared_pending, 41), 0);
    signal_info_record got;
    // SIGUSR1 comes before 41 because lower numbers are taken first. Taking it also gives its
    // charge back, which returns the user's count to where it began.
    ASSERT_EQ(dequeue(c, &got), sig_usr1);
    EXPECT_EQ(got.code, code_user);
    EXPECT_EQ(got.sender_pid, pid(self));
    EXPECT_EQ(u->pending_signals, before);
    ASSERT_EQ(dequeue(c, &got), 41);
    EXPECT_EQ(got.sender_pid, 0);
    EXPECT_EQ(got.code, code_user);
    // With room, real-time instances queue one each; a classic one stays single.
    c->signal_record->limits[11] = {100, 100};
    // Each round sends one of both kinds. After two rounds signal 40 has two entries, while
    // SIGUSR2 has one because the second send finds it already pending.
    for (int i = 0; i < 2; i++) {
        info.value = u32(i);
        ASSERT_EQ(signal_send_info(40, &info, c, true), 0);
        ASSERT_EQ(signal_send_info(sig_usr2, signal_info_private, c, true), 0);
    }
    EXPECT_EQ(queued(&c->signal_record->shared_pending, 40), 2);
    EXPECT_EQ(queued(&c->signal_record->shared_pending, sig_usr2), 1);
    // A flood stops at the limit with -11.
    c->signal_record->limits[11] = {u32(u->pending_signals + 3), 100};
    int ok = 0;
    while (signal_send_info(42, &info, c, true) == 0) ok++;
    // The limit was set to the current count plus 3, so three sends fit exactly and the fourth
    // ends the loop.
    EXPECT_EQ(ok, 3);
    flush(c);
    // Flushing must give back the charge of each entry dropped, or the user would slowly run out
    // of room.
    EXPECT_EQ(u->pending_signals, before);
}

TEST_F(signal_send_test, stop_and_continue_cancel_each_other_and_continue_resets_a_stop) {
    task_record* c = fork_from(self);
    task_record* t2 = fork_from(c, thread_flags);
    set_handler(c, sig_cont, 0x8000);
    ASSERT_EQ(signal_send_info(sig_cont, signal_info_private, c, true), 0);
    // SIGCONT is pending in the shared set and in the own set of t2, since a stop signal has to
    // remove it from the process and from its other threads.
    ASSERT_EQ(signal_send_info(sig_cont, signal_info_private, t2, false), 0);
    EXPECT_TRUE(shared(c) & signal_bit(sig_cont));
    set_handler(c, sig_tstp, 0x8000);
    ASSERT_EQ(signal_send_info(sig_tstp, signal_info_private, c, true), 0);
    EXPECT_FALSE(shared(c) & signal_bit(sig_cont));
    EXPECT_FALSE(own(t2) & signal_bit(sig_cont));
    // A stop under way (one thread still to stop) and a completed one; an unkillable process
    // stays unkillable through the change.
    process_signal_record* s = c->signal_record;
    for (u32 flags : {0u, process_flag_stopped, process_flag_unkillable, process_flag_stopped | process_flag_unkillable}) {
        u32 stopped = flags & process_flag_stopped;
        s->flags = flags;
        // No thread is left to stop once a stop is complete; one is left while it is under way.
        s->group_stop_count = stopped ? 0 : 1;
        s->group_exit_code = sig_stop;
        t2->job_control_flags = jobctl_stop_pending | jobctl_stop_consume | sig_stop;
        ASSERT_EQ(signal_send_info(sig_cont, signal_info_private, c, true), 0);
        // Only the first round has a SIGTSTP to cancel; the later ones check the flags and
        // counters.
        EXPECT_FALSE(shared(c) & signal_bit(sig_tstp));
        // A completed stop ends in 0x22 and one still under way in 0x12. The unkillable bit is
        // carried over in both, so for an unkillable process it is added to either value.
        EXPECT_EQ(s->flags, (stopped ? 0x22u : 0x12u) | (flags & process_flag_unkillable)) << flags;
        EXPECT_EQ(s->group_stop_count, 0u);
        EXPECT_EQ(s->group_exit_code, 0u);
        EXPECT_EQ(t2->job_control_flags & jobctl_pending_mask, 0u);
    }
    // The last thread to stop marks the process stopped, and the mark stays there too.
    s->flags = process_flag_unkillable;
    // With a count of 1, t2 is the last thread to take part, so its call returns true and marks
    // the whole process.
    s->group_stop_count = 1;
    t2->job_control_flags = jobctl_stop_pending | jobctl_stop_consume | sig_stop;
    EXPECT_TRUE(jobctl_stop_participate(t2));
    EXPECT_EQ(s->flags, process_flag_stopped | process_flag_unkillable);
    s->flags = 0;
    flush(c);
    flush(t2);
}

TEST_F(signal_send_test, synchronous_signals_first_then_lower_numbers_then_real_time) {
    // Only the bits of the queue are filled in, since the choice looks at the pending set and
    // needs no entries.
    pending_signal_queue q{};
    signal_set none{0};
    // SIGSEGV is taken before SIGUSR1 although its number is higher, and SIGFPE before SIGHUP,
    // because faults raised by the running code come first. The pair 31 and 33 crosses from the
    // low to the high 32 bits of the set.
    struct row {
        u64 pending;
        int first;
    } rows[] = {
        {signal_bit(sig_usr1) | signal_bit(sig_segv), sig_segv},
        {signal_bit(sig_usr1) | signal_bit(sig_usr2), sig_usr1},
        {signal_bit(33) | signal_bit(31), 31},
        {signal_bit(33) | signal_bit(64), 33},
        {signal_bit(32) | signal_bit(sig_hup) | signal_bit(sig_fpe), sig_fpe},
        {0, 0},
    };
    for (const row& r : rows) {
        q.signals.bits = r.pending;
        EXPECT_EQ(signal_next_pending(&q, &none), r.first) << std::hex << r.pending;
    }
    // Being synchronous doesn't override blocking: with SIGSEGV blocked, the choice falls to
    // SIGUSR1.
    signal_set blocked{signal_bit(sig_segv)};
    q.signals.bits = signal_bit(sig_usr1) | signal_bit(sig_segv);
    EXPECT_EQ(signal_next_pending(&q, &blocked), sig_usr1);
}

TEST_F(signal_send_test, permission_by_ids_capability_and_session_for_continue) {
    task_record* c = fork_from(self);
    // A bad number is refused with -einval, before the sender's rights matter.
    EXPECT_EQ(signal_send_permitted(65, signal_info_none, c), -einval);
    EXPECT_EQ(signal_send_permitted(-1, signal_info_none, c), -einval);
    become(1000, 1000, false);
    EXPECT_EQ(signal_send_permitted(sig_term, signal_info_none, c), -eperm);
    // The same unprivileged sender passes here, because signal_info_private marks a signal from
    // the kernel, which needs no permission.
    EXPECT_EQ(signal_send_permitted(sig_term, signal_info_private, c), 0);
    EXPECT_EQ(signal_send_permitted(sig_cont, signal_info_none, c), 0);   // same session
    become(0, 0, true);
    // The target is the same as in the refused case; only the sender's ids and capability have
    // changed.
    EXPECT_EQ(signal_send_permitted(sig_term, signal_info_none, c), 0);
}

TEST_F(signal_send_test, only_sigkill_counts_as_fatal_for_killable_sleeps) {
    task_record* c = fork_from(self);
    set_handler(c, sig_usr1, 0x8000);
    ASSERT_EQ(signal_send_info(sig_usr1, signal_info_private, c, false), 0);
    EXPECT_TRUE(thread_flag_test(c->stack, tif_signal_pending));
    // A handled signal flags the thread, but must not end a sleep that only a kill may break. The
    // two tests therefore disagree here, and SIGKILL below makes them agree.
    EXPECT_FALSE(fatal_signal_pending(c));
    ASSERT_EQ(signal_send_info(sig_kill, signal_info_private, c, false), 0);
    EXPECT_TRUE(fatal_signal_pending(c));
    flush(c);
}

}  // namespace
}  // namespace kern
