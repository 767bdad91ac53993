// Tracing requests on a small process tree: who may be attached, seize's checks, requests on a
// tracee that is not stopped, resume and detach signal numbers, options and the event message.
#include <gtest/gtest.h>

#include "core/signals/trace.h"
#include "core/tests/signal_fixture.h"

namespace kern {
namespace {

class trace_call_test : public signal_test {
protected:
    void SetUp() override {
        signal_test::SetUp();
        self->own_address_space = self->active_address_space = address_space_alloc();
        ASSERT_NE(self->own_address_space, nullptr);
        list_init(&self->traced_tasks);
        list_init(&self->tracer_link);
    }
};

TEST_F(trace_call_test, attach_rules_and_bad_requests) {
    task_record* c = fork_from(self);
    task_record* thread = fork_from(self, thread_flags);
    task_record* k = fork_from(self);
    k->task_flags |= task_flag_kernel_thread;
    EXPECT_EQ(trace_call(trace_req_attach, pid(self), 0, 0), -eperm);
    EXPECT_EQ(trace_call(trace_req_attach, pid(thread), 0, 0), -eperm);
    EXPECT_EQ(trace_call(trace_req_attach, pid(k), 0, 0), -eperm);
    EXPECT_EQ(trace_call(trace_req_attach, 99999, 0, 0), -esrch);
    EXPECT_EQ(trace_call(trace_req_seize, pid(c), 4, 0), -eio);
    EXPECT_EQ(trace_call(trace_req_seize, pid(c), 0, 0x80), -eio);

    ASSERT_EQ(trace_call(trace_req_attach, pid(c), 0, 0), 0);
    EXPECT_TRUE(task_traced(c));
    EXPECT_EQ(c->parent, self);
    EXPECT_TRUE(own(c) & signal_bit(sig_stop));
    EXPECT_EQ(trace_call(trace_req_attach, pid(c), 0, 0), -eperm);   // twice
    // Running, not in a traced stop: only kill and interrupt reach it.
    EXPECT_EQ(trace_call(trace_req_set_options, pid(c), 0, 0), -esrch);
    EXPECT_EQ(trace_call(trace_req_interrupt, pid(c), 0, 0), -eio);  // not seized

    // In its traced stop: a request freezes it and puts it back.
    c->run_state = task_state_traced | task_state_wakekill;
    EXPECT_EQ(trace_call(trace_req_set_options, pid(c), 0, 0x80), -einval);
    EXPECT_EQ(trace_call(trace_req_set_options, pid(c), 0, 0x11), 0);
    EXPECT_EQ(c->trace_flags, trace_flag_traced | trace_flag_capable | 0x11u << trace_options_shift);
    EXPECT_EQ(c->run_state, task_state_traced | task_state_wakekill);
    c->tracer_message = 1234;
    u32* word = reinterpret_cast<u32*>(user_good);
    EXPECT_EQ(trace_call(trace_req_get_event_message, pid(c), 0, u32(uptr(word))), 0);
    EXPECT_EQ(*word, 1234u);
    EXPECT_EQ(trace_call(trace_req_get_event_message, pid(c), 0, u32(uptr(user_bad))), -efault);
    EXPECT_EQ(trace_call(trace_req_get_signal_info, pid(c), 0, u32(uptr(word))), -einval);   // no stop record
    EXPECT_EQ(trace_call(0x7777, pid(c), 0, 0), -eio);
    // Signal numbers are unsigned: above 64, and every negative one, is no signal.
    for (u32 sig : {65u, 0xffffffffu, 0x80000000u}) {
        EXPECT_EQ(tracee_resume(c, trace_req_continue, sig), -eio) << sig;
        EXPECT_EQ(trace_call(trace_req_detach, pid(c), 0, sig), -eio) << sig;
    }
    EXPECT_TRUE(task_traced(c));
    // (A detach that succeeds wakes the task, which this fixture's children cannot take: the
    // image's tracing probe detaches for real.)
    c->run_state = task_state_running;
    rwlock_write_acquire_irq(&task_list_lock);
    tracee_unlink(c);
    rwlock_write_release_irq(&task_list_lock);
    EXPECT_FALSE(task_traced(c));
    EXPECT_EQ(c->parent, c->natural_parent);
    EXPECT_TRUE(list_empty(&self->traced_tasks));

    // Trace-me links a child to its real parent, once.
    run_as(c);
    EXPECT_EQ(trace_call(trace_req_trace_me, 0, 0, 0), 0);
    EXPECT_EQ(trace_call(trace_req_trace_me, 0, 0, 0), -eperm);
    run_as(self);
    EXPECT_EQ(c->parent, self);
    rwlock_write_acquire_irq(&task_list_lock);
    tracee_unlink(c);
    rwlock_write_release_irq(&task_list_lock);
    k->task_flags &= ~task_flag_kernel_thread;
    for (task_record* t : {thread, k, c}) {
        flush(t);
        exit_as(t, 0);
    }
}

}  // namespace
}  // namespace kern
