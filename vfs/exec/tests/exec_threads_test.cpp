// Exec's de-threading on host: a process of three threads (leader, a second thread, the
// caller) forked by the fixture's root process, the killed threads' exits run by hand.
#include <gtest/gtest.h>

#include "core/signals/signal.h"
#include "core/tests/process_fixture.h"
#include "vfs/exec/exec_internal.h"

namespace kern {
namespace {

// Walks a thread group through exec's de-threading one step at a time: exec_other_threads_kill
// marks the other threads, exit_as ends them by hand, exec_other_threads_wait follows, and
// exec_leader_take_over moves a caller that is not the leader into the leader's place. The fixture
// forks leader from self and two more threads from leader, so the three share one signal record,
// whose group_exit_task and notify_count track the exec. run_as picks the task the next calls act
// for, and the tests return to self before they end a task.
class exec_threads_test : public process_test {
protected:
    // wait4_call stores through a user pointer, so the status lives at the fixture's user address
    // and not in a local.
    u32* status = reinterpret_cast<u32*>(user_good);
    task_record *leader = nullptr, *other = nullptr, *caller = nullptr;

    void SetUp() override {
        process_test::SetUp();
        initial_id_namespace.reaper = self;
        leader = fork_from(self);
        other = fork_from(leader, thread_flags);
        caller = fork_from(leader, thread_flags);
    }
    void TearDown() override {
        // Cleared before the base tear-down, so the namespace is not left pointing at this test's
        // root task.
        initial_id_namespace.reaper = nullptr;
        process_test::TearDown();
    }
    // Looks at the thread's own pending set, so it tells which threads were marked one by one.
    static bool kill_pending(task_record* t) { return t->pending.signals.bits & signal_bit(sig_kill); }
};

TEST_F(exec_threads_test, a_thread_that_is_not_the_leader_takes_its_id_and_place) {
    // Both numbers are saved first: the take-over gives the caller the leader's number and frees
    // its own.
    s32 process = pid(leader), caller_tid = pid(caller);
    process_signal_record* psig = leader->signal_record;
    // A recognisable start time, so the check after the take-over can tell that the caller
    // inherited it from the leader.
    leader->monotonic_start[0] = 1234;
    // A child of the caller stays its child.
    task_record* grandchild = fork_from(caller);

    run_as(caller);
    // The result is 1 when the group had other threads, 0 when the caller was alone and -eagain
    // when the exec is refused.
    EXPECT_EQ(exec_other_threads_kill(caller), 1);
    run_as(self);
    EXPECT_TRUE(kill_pending(leader));
    EXPECT_TRUE(kill_pending(other));
    EXPECT_FALSE(kill_pending(caller));
    EXPECT_EQ(psig->group_exit_task, caller);
    EXPECT_EQ(psig->notify_count, 1);   // the other thread only: the leader stays a zombie

    exit_as(other, 9);
    EXPECT_EQ(psig->notify_count, 0);
    exit_as(leader, 9);
    EXPECT_EQ(leader->exit_phase, exit_phase_zombie);
    // The answer is 0 and not -echild: the child exists, but its zombie leader may not be
    // collected while the caller still lives.
    EXPECT_EQ(wait4_call(process, status, wait_no_hang, nullptr), 0);   // not reapable yet

    run_as(caller);
    // Called once notify_count has dropped to 0 and the leader is a zombie, so there is nothing
    // left to wait for.
    exec_other_threads_wait(caller);
    exec_leader_take_over(caller);
    run_as(self);
    EXPECT_EQ(pid(caller), process);
    EXPECT_EQ(caller->id_number, process);
    EXPECT_EQ(task_by_number(process), caller);
    EXPECT_EQ(task_by_number(caller_tid), nullptr);   // the caller's old number is free
    EXPECT_EQ(caller->leader_task, caller);
    EXPECT_EQ(thread_group_next(caller), caller);
    // The caller now stands for the process, so its exit has to signal the parent as a leader's
    // does.
    EXPECT_EQ(caller->exit_notify_signal, sig_chld);
    EXPECT_EQ(caller->monotonic_start[0], 1234u);
    EXPECT_EQ(task_id_record(caller, id_link_group), task_id_record(self, id_link_group));
    EXPECT_EQ(task_id_record(caller, id_link_session), task_id_record(self, id_link_session));
    EXPECT_EQ(psig->group_exit_task, nullptr);
    EXPECT_EQ(psig->notify_count, 0);
    EXPECT_EQ(psig->thread_count, 1);
    // The leader goes from zombie to dead without a wait by the parent; left a zombie, it would
    // give the parent a second status for the same process.
    EXPECT_EQ(leader->exit_phase, exit_phase_dead);
    EXPECT_EQ(grandchild->natural_parent, caller);
    // The parent's only child is the caller, as the old process.
    ASSERT_FALSE(list_empty(&self->children));
    EXPECT_EQ(container_of(self->children.next, task_record, sibling_link), caller);
    EXPECT_TRUE(list_is_singular(&self->children));
    bool listed = false;
    list_for_each_entry(t, &all_tasks, task_record, all_tasks_link) {
        EXPECT_NE(t, leader);
        if (t == caller) listed = true;
    }
    EXPECT_TRUE(listed);

    // One status, under the old process id.
    EXPECT_EQ(wait4_call(process, status, wait_no_hang, nullptr), 0);
    s32 grandchild_pid = pid(grandchild);
    exit_as(grandchild, 0);
    // Collected as the caller, which shows that a child it had before the take-over can still be
    // waited for afterwards.
    run_as(caller);
    EXPECT_EQ(wait4_call(-1, status, wait_no_hang, nullptr), grandchild_pid);
    run_as(self);
    // Exit code 3 sits in the second byte of the status: 3 << 8 is 768, and the parent reads that
    // same value.
    exit_as(caller, 3 << 8);
    EXPECT_EQ(wait4_call(-1, status, wait_no_hang, nullptr), process);
    EXPECT_EQ(*status, 3u << 8);
    EXPECT_EQ(wait4_call(-1, status, wait_no_hang, nullptr), -echild);
    // Left to the end because the checks above still read the records of tasks that have ended.
    last_switch(other);
    last_switch(leader);
    last_switch(caller);
    last_switch(grandchild);
}

// The leader ended before the exec: the caller is the only live thread but not alone in its
// group, and still takes the zombie leader's place.
TEST_F(exec_threads_test, a_leader_that_already_ended_is_replaced_too) {
    s32 process = pid(leader);
    exit_as(other, 0);
    exit_as(leader, 0);
    ASSERT_EQ(leader->exit_phase, exit_phase_zombie);
    // The leader's exit does not end the process: the caller still counts as live, which keeps the
    // leader a zombie.
    ASSERT_EQ(leader->signal_record->live_threads, 1);
    run_as(caller);
    // Still 1 with no live thread to kill, since the zombie leader has to be replaced;
    // notify_count is 0 because no exit is outstanding.
    EXPECT_EQ(exec_other_threads_kill(caller), 1);
    EXPECT_EQ(caller->signal_record->notify_count, 0);
    exec_other_threads_wait(caller);
    exec_leader_take_over(caller);
    run_as(self);
    EXPECT_EQ(pid(caller), process);
    EXPECT_EQ(thread_group_next(caller), caller);
    exit_as(caller, 0);
    EXPECT_EQ(wait4_call(process, status, wait_no_hang, nullptr), process);
    last_switch(other);
    last_switch(leader);
    last_switch(caller);
}

TEST_F(exec_threads_test, the_leader_waits_for_every_other_thread) {
    process_signal_record* psig = leader->signal_record;
    run_as(leader);
    EXPECT_EQ(exec_other_threads_kill(leader), 1);
    run_as(self);
    // Both other threads count here, against 1 when the caller is not the leader. The leader keeps
    // its own number, so no take-over follows the wait.
    EXPECT_EQ(psig->notify_count, 2);
    EXPECT_TRUE(kill_pending(other) && kill_pending(caller));
    exit_as(other, 9);
    exit_as(caller, 9);
    EXPECT_EQ(psig->notify_count, 0);
    run_as(leader);
    exec_other_threads_wait(leader);
    run_as(self);
    EXPECT_EQ(thread_group_next(leader), leader);
    s32 process = pid(leader);
    exit_as(leader, 0);
    EXPECT_EQ(wait4_call(-1, status, wait_no_hang, nullptr), process);
    last_switch(other);
    last_switch(caller);
    last_switch(leader);
}

TEST_F(exec_threads_test, a_group_exit_or_another_exec_in_progress_refuses) {
    process_signal_record* psig = leader->signal_record;
    // Round 0 sets the group-exit flag alone, round 1 names another thread as the exec in
    // progress; each must refuse by itself.
    for (int round = 0; round < 2; round++) {
        if (round == 0) psig->flags = process_flag_group_exit;
        else psig->group_exit_task = other;
        run_as(caller);
        EXPECT_EQ(exec_other_threads_kill(caller), -eagain);
        run_as(self);
        // The refusal comes before any thread is marked, so a failed exec leaves the group as it
        // was.
        EXPECT_FALSE(kill_pending(leader) || kill_pending(other));
        psig->flags = 0;
        psig->group_exit_task = nullptr;
    }
    // Alone in its process there is nothing to end.
    task_record* single = fork_from(self);
    run_as(single);
    EXPECT_EQ(exec_other_threads_kill(single), 0);
    EXPECT_EQ(single->signal_record->group_exit_task, nullptr);
    run_as(self);
    for (task_record* t : {other, caller, leader, single}) exit_as(t, 0);
    // Collects statuses until the result is 0 or an error, so no ended child is left over before
    // the last switches.
    while (wait4_call(-1, status, wait_no_hang, nullptr) > 0) {
    }
    for (task_record* t : {other, caller, leader, single}) last_switch(t);
}

TEST_F(exec_threads_test, a_handler_table_shared_with_another_process_is_copied) {
    // Sharing handlers goes together with sharing memory, so both flags are passed.
    task_record* sharer = fork_from(self, fork_flags | clone_share_memory | clone_share_handlers);
    ASSERT_EQ(sharer->handler_table, &handlers);
    // Signals are numbered from 1 and the table from 0, hence the - 1.
    handlers.actions[sig_usr1 - 1].handler = 0x1234;
    run_as(sharer);
    EXPECT_EQ(exec_handler_table_unshare(sharer), 0);
    run_as(self);
    signal_handler_table* own = sharer->handler_table;
    ASSERT_NE(own, &handlers);
    // The sharer gave up its reference on the shared table and holds the single one on its copy,
    // so both counts are 1.
    EXPECT_EQ(own->ref_count, 1);
    EXPECT_EQ(handlers.ref_count, 1);
    EXPECT_EQ(own->actions[sig_usr1 - 1].handler, 0x1234u);
    own->actions[sig_usr1 - 1].handler = signal_handler_default;
    EXPECT_EQ(handlers.actions[sig_usr1 - 1].handler, 0x1234u);   // the other process keeps its own
    // A table used by nobody else stays.
    run_as(sharer);
    EXPECT_EQ(exec_handler_table_unshare(sharer), 0);
    run_as(self);
    // With a count of 1 there is nobody to separate from, so the same pointer stays and no second
    // copy is made.
    EXPECT_EQ(sharer->handler_table, own);
    handlers.actions[sig_usr1 - 1].handler = signal_handler_default;
    for (task_record* t : {leader, other, caller, sharer}) exit_as(t, 0);
    while (wait4_call(-1, status, wait_no_hang, nullptr) > 0) {
    }
    for (task_record* t : {leader, other, caller, sharer}) last_switch(t);
}

}  // namespace
}  // namespace kern
