// Exit, reparenting and the wait calls, on processes forked by the fixture's root process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/process/clone_flags.h"
#include "core/process/process_groups.h"
#include "core/signals/signal.h"
#include "core/signals/trace.h"
#include "core/tests/process_fixture.h"

namespace kern {
namespace {

class exit_wait_test : public process_test {
protected:
    u32* status = reinterpret_cast<u32*>(user_good);

    void SetUp() override {
        process_test::SetUp();
        initial_id_namespace.reaper = self;
        // One fork and reap first, so the object caches hold their slabs before counting.
        task_record* c = fork_from(self);
        exit_as(c, 0);
        ASSERT_EQ(wait_any(), pid(c));
        last_switch(c);
    }
    void TearDown() override {
        initial_id_namespace.reaper = nullptr;
        process_test::TearDown();
    }
    s32 wait_any(u32 options = wait_no_hang) { return wait4_call(-1, status, options, nullptr); }
};

TEST_F(exit_wait_test, wait_options_and_ids_are_checked) {
    task_record* c = fork_from(self);
    struct call {
        s32 id;
        u32 options;
        s32 result;
    } w4[] = {
        {-1, 0x10, -einval},
        {-1, wait_no_reap, -einval},   // no-reap belongs to the information call only
        {30000, wait_no_hang, -echild},
        {s32(0x80000000), wait_no_hang, -echild},   // never negated
        {-30000, wait_no_hang, -echild},
        {-1, wait_no_hang, 0},   // a live child: nothing yet
        {0, wait_no_hang, 0},    // the caller's own group
        {-1, wait_no_hang | wait_clone_children, -echild},
    };
    for (const call& c4 : w4) EXPECT_EQ(wait4_call(c4.id, status, c4.options, nullptr), c4.result) << c4.id;
    auto* info = reinterpret_cast<u32*>(user_good + 64);
    info[0] = info[3] = 99;
    struct idcall {
        u32 type;
        s32 id;
        u32 options;
        s32 result;
    } wid[] = {
        {waitid_type_any, 0, wait_no_hang, -einval},   // none of exited, stopped, continued
        {waitid_type_any, 0, wait_exited | 0x10, -einval},
        {waitid_type_any, 0, wait_exited | wait_this_thread_only, -einval},
        {waitid_type_process, 0, wait_exited | wait_no_hang, -einval},
        {waitid_type_group, -1, wait_exited | wait_no_hang, -einval},
        {3, 1, wait_exited | wait_no_hang, -einval},
        {waitid_type_any, 0, wait_exited | wait_no_hang, 0},
    };
    for (const idcall& w : wid)
        EXPECT_EQ(waitid_call(w.type, w.id, reinterpret_cast<signal_info_record*>(info), w.options, nullptr), w.result)
            << w.type << " " << w.options;
    EXPECT_EQ(info[0], 0u);   // nothing to report: the six words are zero
    EXPECT_EQ(info[3], 0u);
    EXPECT_EQ(waitid_call(waitid_type_any, 0, reinterpret_cast<signal_info_record*>(user_bad), wait_exited | wait_no_hang,
                          nullptr),
              -efault);
    exit_as(c, 0);
    EXPECT_EQ(wait_any(), pid(c));
    last_switch(c);
}

TEST_F(exit_wait_test, no_reap_reports_and_keeps_then_wait_collects_with_the_status) {
    counters before = snapshot();
    task_record* c = fork_from(self);
    s32 p = pid(c);
    exit_as(c, 3 << 8);
    EXPECT_EQ(c->exit_phase, exit_phase_zombie);
    auto* info = reinterpret_cast<u32*>(user_good + 64);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(waitid_call(waitid_type_process, p, reinterpret_cast<signal_info_record*>(info),
                              wait_exited | wait_no_reap | wait_no_hang, nullptr),
                  0);
        EXPECT_EQ(info[0], 17u);
        EXPECT_EQ(info[2], 1u);   // exited
        EXPECT_EQ(info[3], u32(p));
        EXPECT_EQ(info[5], 3u);
    }
    EXPECT_EQ(wait4_call(p, status, wait_no_hang, nullptr), p);
    EXPECT_EQ(*status, 0x300u);
    EXPECT_EQ(wait4_call(p, status, wait_no_hang, nullptr), -echild);
    last_switch(c);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(exit_wait_test, an_ignored_child_signal_reaps_at_once) {
    handlers.actions[sig_chld - 1].handler = signal_handler_ignore;
    counters before = snapshot();
    task_record* c = fork_from(self);
    exit_as(c, 0);
    EXPECT_EQ(c->exit_phase, exit_phase_dead);
    EXPECT_TRUE(list_empty(&self->children));
    EXPECT_EQ(wait_any(), -echild);
    last_switch(c);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(sig.shared_pending.signals.bits | self->pending.signals.bits, 0u);   // nor is it sent
}

TEST_F(exit_wait_test, a_child_signal_is_sent_unless_ignored_by_default) {
    task_record* c = fork_from(self);
    exit_as(c, 0);
    EXPECT_EQ(sig.shared_pending.signals.bits | self->pending.signals.bits, 0u);   // SIGCHLD's default is to ignore it
    handlers.actions[sig_chld - 1].handler = 0x8000;   // a user handler
    task_record* d = fork_from(self);
    exit_as(d, 0);
    EXPECT_EQ(sig.shared_pending.signals.bits, u64(1) << (sig_chld - 1));
    EXPECT_TRUE(thread_flag_test(self->stack, tif_signal_pending));
    EXPECT_EQ(wait_any(), pid(d) > pid(c) ? pid(c) : pid(d));
    EXPECT_GT(wait_any(), 0);
    last_switch(c);
    last_switch(d);
}

TEST_F(exit_wait_test, orphans_go_to_another_thread_then_a_subreaper_then_the_first_process) {
    // A middle process M with a child G; M's other thread adopts G when M's leader exits.
    task_record* m = fork_from(self);
    task_record* g = fork_from(m);
    task_record* m2 = fork_from(m, thread_flags);
    exit_as(m, 0);
    EXPECT_EQ(g->natural_parent, m2);
    EXPECT_EQ(m->exit_phase, exit_phase_zombie);   // a leader with a live thread stays
    EXPECT_EQ(wait_any(), 0);                      // and is not collectable yet
    // The last thread ends: G goes up to the first process (self); M becomes reapable.
    exit_as(m2, 0);
    EXPECT_EQ(g->natural_parent, self);
    EXPECT_EQ(g->exit_notify_signal, 17);
    EXPECT_EQ(wait4_call(pid(m), status, wait_no_hang, nullptr), pid(m));
    last_switch(m2);
    last_switch(m);

    // A subreaper between them takes the orphan instead.
    sig.subreaper_bits = process_is_subreaper;
    task_record* s = fork_from(self);   // inherits has-subreaper
    sig.subreaper_bits = 0;
    s->signal_record->subreaper_bits |= process_is_subreaper;
    task_record* a = fork_from(s);
    task_record* b = fork_from(a);
    exit_as(a, 0);
    EXPECT_EQ(b->natural_parent, s);
    // A zombie handed to a parent that ignores SIGCHLD is reaped on the way.
    s->handler_table->actions[sig_chld - 1].handler = signal_handler_ignore;
    exit_as(b, 0);
    EXPECT_EQ(b->exit_phase, exit_phase_dead);
    last_switch(b);
    EXPECT_EQ(wait4_call(pid(g), status, wait_no_hang, nullptr), 0);
    exit_as(g, 0);
    EXPECT_EQ(wait4_call(pid(g), status, wait_no_hang, nullptr), pid(g));
    last_switch(g);
    run_as(s);
    EXPECT_EQ(wait_any(), pid(a));
    run_as(self);
    last_switch(a);
    exit_as(s, 0);
    EXPECT_EQ(wait_any(), pid(s));
    last_switch(s);
}

TEST_F(exit_wait_test, a_group_orphaned_by_an_exit_is_hung_up_only_with_a_stopped_member) {
    for (bool stopped : {false, true}) {
        // C leads a group of its own in the caller's session; its child G joins that group.
        // When C exits, no member has a parent outside the group in the session any more.
        task_record* c = fork_from(self);
        run_as(c);
        ASSERT_EQ(setpgid_call(0, 0), 0);
        run_as(self);
        task_record* g = fork_from(c);
        if (stopped) g->signal_record->flags |= process_flag_stopped;
        exit_as(c, 0);
        EXPECT_EQ(g->natural_parent, self);
        EXPECT_EQ((g->signal_record->shared_pending.signals.bits >> (sig_hup - 1)) & 1, u64(stopped)) << stopped;
        EXPECT_EQ(wait4_call(pid(c), status, wait_no_hang, nullptr), pid(c));
        last_switch(c);
        g->signal_record->flags &= ~process_flag_stopped;
        g->pending.signals.bits = 0;
        thread_flag_clear(g->stack, tif_signal_pending);
        exit_as(g, 0);
        EXPECT_EQ(wait4_call(pid(g), status, wait_no_hang, nullptr), pid(g));
        last_switch(g);
    }
}

TEST_F(exit_wait_test, two_threads_racing_for_one_zombie_reap_it_once) {
    task_record* t2 = fork_from(self, thread_flags);
    for (int round = 0; round < 50; round++) {
        task_record* c = fork_from(self);
        s32 p = pid(c);
        exit_as(c, 0);
        std::atomic<int> go{0};
        s32 results[2];
        auto waiter = [&](int i, task_record* as) {
            host_set_current_cpu(i + 1);
            run_as(as);
            while (!go) std::this_thread::yield();
            results[i] = wait4_call(p, reinterpret_cast<u32*>(user_good + 8 * i), wait_no_hang, nullptr);
            this_cpu(running_task) = nullptr;
        };
        std::thread a(waiter, 0, self), b(waiter, 1, t2);
        go = 1;
        a.join();
        b.join();
        host_set_current_cpu(0);
        run_as(self);
        EXPECT_TRUE((results[0] == p) != (results[1] == p)) << results[0] << " " << results[1];
        for (s32 r : results) EXPECT_TRUE(r == p || r == 0 || r == -echild) << r;
        last_switch(c);
    }
    exit_as(t2, 0);
    last_switch(t2);
}

// A debugger that started a program traces it and every thread it makes, so the tracer is the
// threads' real parent as well: each thread's end is reported to it, in either order of exits.
TEST_F(exit_wait_test, threads_traced_by_their_own_parent_exit_to_it_one_by_one) {
    list_init(&self->traced_tasks);
    list_init(&self->tracer_link);
    for (bool leader_first : {false, true}) {
        task_record* c = fork_from(self);
        run_as(c);
        ASSERT_EQ(trace_call(trace_req_trace_me, 0, 0, 0), 0);
        c->trace_flags |= trace_option_clone << trace_options_shift;
        task_record* th[4] = {c};
        for (int i = 1; i < 4; i++) {
            th[i] = task_copy(thread_flags, 0, &frame, 0, 0, nullptr, trace_event_clone);
            ASSERT_FALSE(is_err(th[i]));
        }
        run_as(self);
        for (task_record* t : th) {
            ASSERT_TRUE(task_traced(t));
            ASSERT_EQ(t->parent, self);
            ASSERT_EQ(t->natural_parent, self);
            signal_flush_all(t);   // the stop each new tracee starts with
        }
        auto end = [&](task_record* t) {
            exit_as(t, 5 << 8);
            EXPECT_EQ(t->exit_phase, exit_phase_zombie) << leader_first;   // kept for its tracer
            if (t != c) {
                EXPECT_EQ(wait4_call(pid(t), status, wait_no_hang | wait_all_children, nullptr), pid(t));
                EXPECT_EQ(*status, 0x500u);
                last_switch(t);
            }
        };
        if (leader_first) end(c);
        for (int i = 1; i < 4; i++) end(th[i]);
        if (!leader_first) end(c);
        EXPECT_EQ(wait4_call(pid(c), status, wait_no_hang, nullptr), pid(c)) << leader_first;
        EXPECT_EQ(*status, 0x500u);
        last_switch(c);
        EXPECT_TRUE(list_empty(&self->traced_tasks));
    }
}

}  // namespace
}  // namespace kern
