// The calls that report the caller's ids, as a process, a second thread and a child see them.
#include "core/tests/identity_fixture.h"
#include "irq_time/timers/id_calls.h"

namespace kern {
namespace {

using id_calls_test = identity_test;

TEST_F(id_calls_test, process_parent_thread_and_credential_ids) {
    task_record* child = make_task(self, 70000, 42);
    task_record* thread = make_thread(child);
    credentials* c = creds_prepare();
    c->effective_uid = 9;
    c->effective_gid = 8;
    creds_commit(c);
    EXPECT_EQ(getpid_call(), 1);
    EXPECT_EQ(thread_id_call(), 1);
    EXPECT_EQ(getppid_call(), 0);  // no parent
    EXPECT_EQ(getuid_call(), 0);
    EXPECT_EQ(geteuid_call(), 9);
    EXPECT_EQ(getgid_call(), 0);
    EXPECT_EQ(getegid_call(), 8);

    run_as(thread);
    EXPECT_EQ(getpid_call(), pid_of(child));
    EXPECT_EQ(thread_id_call(), pid_of(thread));
    EXPECT_NE(thread_id_call(), getpid_call());
    EXPECT_EQ(getppid_call(), 1);
    EXPECT_EQ(getuid_call(), 70000);
    EXPECT_EQ(getgid_call(), 42);

    // Once reaped, a thread's own id is no longer visible.
    rwlock_write_acquire_irq(&task_list_lock);
    task_id_unlink(thread, id_link_task);
    rwlock_write_release_irq(&task_list_lock);
    EXPECT_EQ(thread_id_call(), 0);
    run_as(self);
}

}  // namespace
}  // namespace kern
