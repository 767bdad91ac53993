// Moving a task onto the initial file-system context: the initial context gains the use the
// task's own loses, whoever else shares that one keeps it, and a task without one gets none.
#include <gtest/gtest.h>

#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "vfs/objects/fs_context.h"

namespace kern {
namespace {

using fs_context_test = fake_slab_test;

TEST_F(fs_context_test, a_task_moves_onto_the_initial_context) {
    task_record* saved = this_cpu(running_task);
    task_record task{};
    spinlock_init(&task.task_pointer_lock, "task_pointer_lock");
    this_cpu(running_task) = &task;
    s32 initial_users = initial_fs_context.users;

    fs_context* shared = fs_context_copy(&initial_fs_context);
    ASSERT_NE(shared, nullptr);
    shared->users = 2;  // another task shares it
    task.fs = shared;
    fs_context_to_initial();
    EXPECT_EQ(task.fs, &initial_fs_context);
    EXPECT_EQ(initial_fs_context.users, initial_users + 1);
    EXPECT_EQ(shared->users, 1);

    fs_context_to_initial();  // already there: no use gained or lost
    EXPECT_EQ(initial_fs_context.users, initial_users + 1);

    task.fs = shared;  // its last use goes with the move
    fs_context_to_initial();
    EXPECT_EQ(initial_fs_context.users, initial_users + 2);

    task.fs = nullptr;
    fs_context_to_initial();
    EXPECT_EQ(task.fs, nullptr);
    EXPECT_EQ(initial_fs_context.users, initial_users + 2);

    initial_fs_context.users = initial_users;
    this_cpu(running_task) = saved;
}

}  // namespace
}  // namespace kern
