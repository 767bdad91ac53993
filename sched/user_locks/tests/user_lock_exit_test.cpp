// A priority-inheriting lock word naming a thread on its way out: the locker backs off (-11)
// while the exit has not handed its lock states over yet, and learns the owner is gone (-3)
// once the exit is done; a word naming a kernel thread is refused. The tasks here have real
// thread ids, which the lookup goes through.
#include "core/tests/identity_fixture.h"
#include "base/spinlock.h"
#include "core/process/task_exit.h"
#include "core/process/task_record.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_pi.h"
#include "sched/user_locks/user_lock_state.h"

namespace kern {
namespace {

class user_lock_exit_test : public identity_test {};

TEST_F(user_lock_exit_test, a_word_naming_an_exiting_owner_backs_off_then_finds_it_gone) {
    user_lock_buckets_init();
    task_record* owner = make_task(self, 0, 0);
    prio_list_head_init(&owner->inherit_waiters);
    list_init(&owner->inherit_state_list);
    spinlock_init(&owner->inherit_lock, "t");
    owner->use_count = 1;   // the fixture's own reference
    u32 tid = u32(pid_of(owner));
    ASSERT_GT(tid, 0u);
    u32* word = reinterpret_cast<u32*>(user_good);
    user_lock_key key{};
    ASSERT_EQ(user_lock_key_of(word, false, &key, 1), 0);
    user_lock_bucket* b = user_lock_hash_bucket(&key);
    struct {
        u32 flags;
        int want;
    } rows[] = {
        {task_flag_exiting, -eagain},
        {task_flag_exiting | task_flag_exit_done, -esrch},
        {task_flag_kernel_thread, -eperm},   // never made the owner of a user lock
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.flags);
        owner->task_flags = r.flags;
        *word = tid;
        user_lock_pi_state* s = nullptr;
        spinlock_acquire(&b->lock);
        int got = user_lock_pi_lock_atomic(word, b, &key, &s, self, false);
        spinlock_release(&b->lock);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(s, nullptr);
        // The word keeps naming the owner (with the waiters bit); nothing was taken over.
        EXPECT_EQ(*word, tid | user_lock_waiters_bit);
        EXPECT_TRUE(list_empty(&owner->inherit_state_list));
    }
    user_lock_key_release(&key);
    owner->task_flags = 0;
    list_init(&all_tasks);   // the fake tasks go with the fixture
}

}  // namespace
}  // namespace kern
