// The signal calls: argument checks, bad user pointers, the queued-send code rule, kill(-1)'s
// result, actions that discard pending signals, the blocked and pending sets, the timed wait
// without sleeping and the alternate stack.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tests/signal_fixture.h"

namespace kern {
namespace {

using signal_calls_test = signal_test;

// Offsets are bytes from one shared base, so each test spaces its own objects by hand: a
// signal_set at 0 fills 8 bytes and the next can sit at 16. Nothing here checks for overlap, so a
// larger type needs a larger gap.
template <typename T>
T* user_at(u32 offset) {
    return reinterpret_cast<T*>(user_good + offset);
}
// Builds the pointer the tests expect to come back as -efault. It is only handed to the calls;
// reading through it in the test itself would fault.
template <typename T>
T* bad() {
    return reinterpret_cast<T*>(user_bad);
}

TEST_F(signal_calls_test, signal_numbers_outside_0_to_64_are_refused_at_every_entry) {
    task_record* c = fork_from(self);
    signal_info_record* info = user_at<signal_info_record>(0);
    memset(info, 0, sizeof(*info));
    // A code that queued sends accept, so the signal number is the only thing left for the two
    // queue calls to refuse.
    info->code = code_queued;
    // 65 is the first number above the range. -1 and 0x80000001 are both negative as int, so a
    // check of the upper bound alone would let them through.
    for (int sig : {-1, 65, int(0x80000001)}) {
        EXPECT_EQ(kill_call(pid(c), sig), -einval) << sig;
        EXPECT_EQ(kill_call(-1, sig), -einval);
        EXPECT_EQ(thread_kill_call(pid(c), sig), -einval);
        EXPECT_EQ(thread_kill_in_group_call(pid(c), pid(c), sig), -einval);
        EXPECT_EQ(signal_queue_info_call(pid(c), sig, info), -einval);
        EXPECT_EQ(signal_queue_info_thread_call(pid(c), pid(c), sig, info), -einval);
        EXPECT_EQ(signal_send_info_task(sig, signal_info_private, c), -einval);
    }
    EXPECT_EQ(kill_call(pid(c), 0), 0);   // existence only: nothing queued
    EXPECT_EQ(shared(c), 0u);
    // Signal 0 still looks the process up, so an id that nobody has gives -esrch instead of 0.
    EXPECT_EQ(kill_call(99999, 0), -esrch);
    // The signal is valid in these two sends, so -einval comes from the id of 0 alone.
    EXPECT_EQ(thread_kill_call(0, sig_term), -einval);
    EXPECT_EQ(thread_kill_in_group_call(0, pid(c), sig_term), -einval);
}

TEST_F(signal_calls_test, queued_sends_take_only_user_codes) {
    task_record* c = fork_from(self);
    // The handler keeps accepted sends pending, so the dequeue at the end has something to read.
    set_handler(c, 40, 0x8000);
    signal_info_record* info = user_at<signal_info_record>(0);
    // Codes of 0 and above belong to the kernel, and code_thread_kill is refused as well. The
    // lower bound is what fits in 16 bits: -32769 is 0xffff7fff, whose low half reads as 32767,
    // while -32768 keeps its value.
    struct row {
        s32 code;
        int result;
    } rows[] = {
        {0, -eperm}, {1, -eperm}, {0x80, -eperm}, {code_thread_kill, -eperm},
        {s32(0x80010001), -eperm},   // would reach the receiver as code 1
        {-32769, -eperm}, {code_queued, 0}, {-32768, 0},
    };
    for (const row& r : rows) {
        memset(info, 0, sizeof(*info));
        info->code = r.code;
        info->value = 7;
        EXPECT_EQ(signal_queue_info_call(pid(c), 40, info), r.result) << r.code;
        EXPECT_EQ(signal_queue_info_thread_call(pid(c), pid(c), 40, info), r.result) << r.code;
    }
    EXPECT_EQ(signal_queue_info_call(pid(c), 40, bad<signal_info_record>()), -efault);
    // The record still holds the last row's code, -32768, which is accepted, so the refusal comes
    // from the group id of -1.
    EXPECT_EQ(signal_queue_info_thread_call(-1, pid(c), 40, info), -einval);
    signal_info_record got;
    // The last two rows were accepted by both calls, so entries with two different codes are
    // waiting. Getting code_queued back shows that entries of one signal come out in the order
    // they were sent.
    ASSERT_EQ(dequeue(c, &got), 40);
    EXPECT_EQ(got.code, code_queued);
    EXPECT_EQ(got.value, 7u);
    flush(c);
}

TEST_F(signal_calls_test, kill_all_is_refused_when_every_send_is_refused) {
    EXPECT_EQ(kill_call(-1, sig_term), -esrch);   // only the caller exists
    task_record* c = fork_from(self);
    set_handler(c, sig_usr1, 0x8000);
    become(1000, 1000, false);
    // There is now a process to send to, but it refuses, so the answer is -eperm. The first call
    // had no candidate at all and gave -esrch.
    EXPECT_EQ(kill_call(-1, sig_usr1), -eperm);
    EXPECT_EQ(shared(c), 0u);
    become(0, 0, true);
    // The same send passes once the identity is changed back, which ties the refusal above to the
    // sender and not to the target's state.
    EXPECT_EQ(kill_call(-1, sig_usr1), 0);
    EXPECT_TRUE(shared(c) & signal_bit(sig_usr1));
    EXPECT_EQ(shared(self) | own(self), 0u);   // never the caller itself
    flush(c);
}

TEST_F(signal_calls_test, actions_checked_stored_and_ignoring_discards_pending) {
    signal_action* a = user_at<signal_action>(0);
    signal_action* old = user_at<signal_action>(64);
    *a = {signal_handler_ignore, 0, 0, {signal_bit(sig_kill) | signal_bit(sig_stop) | signal_bit(sig_usr1)}};
    // The last argument is the size of the signal set, which must be 8. This call fails before it
    // changes anything, and so does the one with the bad pointer below, so SIGUSR1 still has its
    // default action further down.
    EXPECT_EQ(sigaction_call(sig_usr1, a, old, 4), -einval);
    EXPECT_EQ(sigaction_call(sig_kill, a, nullptr, 8), -einval);
    EXPECT_EQ(sigaction_call(sig_stop, a, nullptr, 8), -einval);
    EXPECT_EQ(sigaction_call(sig_kill, nullptr, old, 8), 0);   // reading is allowed
    EXPECT_EQ(sigaction_call(0, nullptr, old, 8), -einval);
    EXPECT_EQ(sigaction_call(65, nullptr, old, 8), -einval);
    EXPECT_EQ(sigaction_call(sig_usr1, bad<signal_action>(), nullptr, 8), -efault);
    // A pending SIGCHLD, blocked, goes when SIGCHLD becomes ignored.
    set_handler(self, sig_chld, 0x8000);
    self->blocked.bits = signal_bit(sig_chld);
    // One send goes to the process (true) and one to the thread alone (false), because the discard
    // has to clear both the shared and the thread's own pending set.
    ASSERT_EQ(signal_send_info(sig_chld, signal_info_private, self, true), 0);
    ASSERT_EQ(signal_send_info(sig_chld, signal_info_private, self, false), 0);
    ASSERT_TRUE(shared(self) & signal_bit(sig_chld));
    *a = {signal_handler_ignore, 0, 0, {signal_bit(sig_kill) | signal_bit(sig_usr2)}};
    ASSERT_EQ(sigaction_call(sig_chld, a, old, 8), 0);
    EXPECT_EQ(old->handler, 0x8000u);
    EXPECT_FALSE((shared(self) | own(self)) & signal_bit(sig_chld));
    // Actions are indexed by signal number less one. The mask handed in held SIGKILL and SIGUSR2;
    // SIGKILL is dropped before storing, so a running handler can't block it.
    EXPECT_EQ(handlers.actions[sig_chld - 1].mask.bits, signal_bit(sig_usr2));
    // The one-shot form: reset and no-defer flags, old handler back.
    EXPECT_EQ(signal_simple_call(sig_usr1, 0x9000), long(signal_handler_default));
    EXPECT_EQ(handlers.actions[sig_usr1 - 1].flags, 0xc0000000u);
    // Relies on the call above: the value returned is the handler that call installed, 0x9000.
    EXPECT_EQ(signal_simple_call(sig_usr1, 0), 0x9000);
    EXPECT_EQ(signal_simple_call(sig_kill, 0), -einval);
    self->blocked.bits = 0;
}

TEST_F(signal_calls_test, blocked_and_pending_sets) {
    signal_set* in = user_at<signal_set>(0);
    signal_set* out = user_at<signal_set>(16);
    in->bits = signal_bit(sig_kill) | signal_bit(sig_stop) | signal_bit(sig_usr1) | signal_bit(40);
    EXPECT_EQ(blocked_mask_call(block_how_block, in, out, 4), -einval);
    // The size is right this time, so it is the unknown way of changing the set, 7, that is
    // refused.
    EXPECT_EQ(blocked_mask_call(7, in, out, 8), -einval);
    ASSERT_EQ(blocked_mask_call(block_how_block, in, out, 8), 0);
    EXPECT_EQ(out->bits, 0u);
    // The input also held SIGKILL and SIGSTOP. Both are silently left out instead of failing the
    // call, so neither can become blocked.
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_usr1) | signal_bit(40));
    EXPECT_EQ(blocked_mask_call(block_how_block, bad<signal_set>(), out, 8), -efault);
    // The change stays when only the copy of the old set fails.
    in->bits = signal_bit(sig_usr2);
    EXPECT_EQ(blocked_mask_call(block_how_set, in, bad<signal_set>(), 8), -efault);
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_usr2));
    // The one-word forms keep or clear word 1.
    self->blocked.bits = signal_bit(40) | signal_bit(sig_usr1);
    u32* w = user_at<u32>(32);
    *w = u32(signal_bit(sig_hup) | signal_bit(sig_kill));
    ASSERT_EQ(blocked_mask_old_call(block_how_set, w, w + 1), 0);
    // Replacing word 0 swaps SIGUSR1 for SIGHUP and drops SIGKILL. Signal 40 lies in word 1, so it
    // survives, and the old value in w[1] doesn't show it.
    EXPECT_EQ(self->blocked.bits, signal_bit(40) | signal_bit(sig_hup));
    EXPECT_EQ(w[1], u32(signal_bit(sig_usr1)));
    EXPECT_EQ(blocked_mask_old_call(3, w, nullptr), -einval);
    // Returns the old word 0, which is SIGHUP. Unlike the call above it replaces the whole set, so
    // signal 40 is gone afterwards, and SIGSTOP is filtered out.
    EXPECT_EQ(blocked_mask_set_word(u32(signal_bit(sig_usr2) | signal_bit(sig_stop))), u32(signal_bit(sig_hup)));
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_usr2));
    EXPECT_EQ(blocked_mask_get_word(), u32(signal_bit(sig_usr2)));
    // Pending: only the blocked ones are reported.
    set_handler(self, sig_usr2, 0x8000);
    set_handler(self, sig_hup, 0x8000);
    // SIGUSR2 is blocked and sent to the process; SIGHUP is not blocked and sent to the thread.
    // Both are pending, yet only the first may show up in the result.
    ASSERT_EQ(signal_send_info(sig_usr2, signal_info_private, self, true), 0);
    ASSERT_EQ(signal_send_info(sig_hup, signal_info_private, self, false), 0);
    EXPECT_EQ(sigpending_call(out, 9), -einval);
    ASSERT_EQ(sigpending_call(out, 8), 0);
    EXPECT_EQ(out->bits, signal_bit(sig_usr2));
    EXPECT_EQ(sigpending_old_call(bad<u32>()), -efault);
    flush(self);
    self->blocked.bits = 0;
}

TEST_F(signal_calls_test, timed_wait_with_zero_time_out_does_not_sleep) {
    signal_set* set = user_at<signal_set>(0);
    user_timespec32* ts = user_at<user_timespec32>(16);
    signal_info_record* info = user_at<signal_info_record>(64);
    set->bits = signal_bit(sig_usr1);
    *ts = {0, 0};
    // SIGUSR1 is not pending and the time out is zero, so the wait gives up at once with -eagain.
    EXPECT_EQ(signal_timed_wait_call(set, info, ts, 8), -eagain);
    EXPECT_EQ(signal_timed_wait_call(set, info, ts, 4), -einval);
    // Nanoseconds must lie in 0 to 999999999, so 1000000000 is the first value refused, and
    // seconds may not be negative.
    for (user_timespec32 badt : {user_timespec32{-1, 0}, user_timespec32{0, 1000000000}, user_timespec32{0, -1}}) {
        *ts = badt;
        EXPECT_EQ(signal_timed_wait_call(set, info, ts, 8), -einval) << badt.nanoseconds;
    }
    *ts = {0, 0};
    EXPECT_EQ(signal_timed_wait_call(set, info, bad<user_timespec32>(), 8), -efault);
    set_handler(self, sig_usr1, 0x8000);
    // Blocked, the signal stays pending for the wait to collect, instead of being due for normal
    // delivery.
    self->blocked.bits = signal_bit(sig_usr1);
    signal_info_record q{};
    q.signal_number = sig_usr1;
    // The code is packed together with a class that the kernel uses internally. The copy handed to
    // the user must hold the bare 2.
    q.code = signal_code(code_class_fault, 2);
    q.address = 0x1234;
    ASSERT_EQ(signal_send_info(sig_usr1, &q, self, false), 0);
    EXPECT_EQ(signal_timed_wait_call(set, info, ts, 8), sig_usr1);
    EXPECT_EQ(info->code, 2);   // the class stays inside
    EXPECT_EQ(info->address, 0x1234u);
    // Waiting for a signal must leave the caller's blocked set as it was, with SIGUSR1 still in
    // it.
    EXPECT_EQ(self->blocked.bits, signal_bit(sig_usr1));
    self->blocked.bits = 0;
}

TEST_F(signal_calls_test, alternate_stack_sizes_flags_and_running_on_it) {
    alt_stack_record* n = user_at<alt_stack_record>(0);
    alt_stack_record* o = user_at<alt_stack_record>(16);
    *n = {0x40000000, 0, 2047};
    // The third argument is the caller's stack pointer. 2047 bytes are too few, and the refused
    // change leaves no stack set, so the next call still reports it as disabled.
    EXPECT_EQ(signal_alt_stack_change(n, o, 0x1000), -enomem);
    ASSERT_EQ(signal_alt_stack_change(nullptr, o, 0x1000), 0);
    EXPECT_EQ(o->flags, alt_stack_disabled);
    *n = {0x40000000, 3, 4096};
    EXPECT_EQ(signal_alt_stack_change(n, nullptr, 0x1000), -einval);
    *n = {0x40000000, alt_stack_on, 4096};
    ASSERT_EQ(signal_alt_stack_change(n, nullptr, 0x1000), 0);
    EXPECT_EQ(self->alt_stack_size, 4096u);
    // The stack covers 0x40000000 up to 0x40001000, so 0x40000800 lies inside it and the caller
    // counts as running on it. Asking for the state is still allowed there; only a change is
    // refused.
    ASSERT_EQ(signal_alt_stack_change(nullptr, o, 0x40000800), 0);
    EXPECT_EQ(o->flags, alt_stack_on);
    EXPECT_EQ(signal_alt_stack_change(n, nullptr, 0x40000800), -eperm);   // running on it
    EXPECT_EQ(signal_alt_stack_change(bad<alt_stack_record>(), nullptr, 0x1000), -efault);
    *n = {0x1234, alt_stack_disabled, 99};
    // Disabling ignores the base and size given: 99 bytes would be too small for a real stack, but
    // here it passes and both fields are stored as 0.
    ASSERT_EQ(signal_alt_stack_change(n, o, 0x1000), 0);
    // The old stack was set but the stack pointer 0x1000 is outside it, so it is neither on nor
    // disabled.
    EXPECT_EQ(o->flags, 0u);
    EXPECT_EQ(self->alt_stack_base, 0u);
    EXPECT_EQ(self->alt_stack_size, 0u);
}

// A kernel thread lets one signal through to handle it itself, then shuts it out again.
TEST_F(signal_calls_test, a_kernel_handled_signal_is_let_through_then_ignored_again) {
    for (int sig : {0, 65, -1}) {
        EXPECT_EQ(signal_kernel_handled_allow(sig), -einval) << sig;
        EXPECT_EQ(signal_kernel_handled_disallow(sig), -einval) << sig;
    }
    // Starts with every signal shut out, so the check below proves that allowing one clears that
    // single bit and no other.
    self->blocked.bits = ~u64(0);
    ASSERT_EQ(signal_kernel_handled_allow(sig_term), 0);
    EXPECT_EQ(handlers.actions[sig_term - 1].handler, signal_handler_kernel);
    EXPECT_EQ(self->blocked.bits, ~signal_bit(sig_term));
    // Neither ignored nor made a kill at send: it waits, and wakes the thread.
    ASSERT_EQ(signal_send_info(sig_term, signal_info_private, self, false), 0);
    ASSERT_EQ(signal_send_info(sig_term, signal_info_private, self, true), 0);
    EXPECT_TRUE(own(self) & signal_bit(sig_term));
    EXPECT_TRUE(shared(self) & signal_bit(sig_term));
    EXPECT_FALSE(self->signal_record->flags & process_flag_group_exit);
    EXPECT_TRUE(thread_flag_test(self->stack, tif_signal_pending));
    // Shut out: ignored, what was pending dropped, nothing left to end a sleep.
    ASSERT_EQ(signal_kernel_handled_disallow(sig_term), 0);
    EXPECT_EQ(handlers.actions[sig_term - 1].handler, signal_handler_ignore);
    EXPECT_FALSE((own(self) | shared(self)) & signal_bit(sig_term));
    EXPECT_FALSE(thread_flag_test(self->stack, tif_signal_pending));
    self->blocked.bits = 0;
    flush(self);
}

}  // namespace
}  // namespace kern
