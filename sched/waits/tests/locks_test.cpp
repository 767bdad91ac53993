/*
 * Checks two lock helpers without contention: dropping a counter takes the mutex only on the drop
 * that reaches zero, and the reader/writer fast paths move one count through its read, write and
 * free states. Both tests run on the scheduler fixture and read the lock fields directly.
 */
#include "sched/waits/mutex.h"
#include "sched/waits/rwsem.h"
#include "sched/tests/sched_fixture.h"

namespace kern {

TEST_F(SchedFixture, CountDropAndLockMutex) {
    sleeping_mutex m;
    mutex_init_named(&m, "m", nullptr);
    EXPECT_EQ(m.self, &m);
    s32 counter = 3;
    EXPECT_EQ(count_drop_and_lock_mutex(&counter, &m), 0);
    EXPECT_EQ(count_drop_and_lock_mutex(&counter, &m), 0);
    EXPECT_FALSE(mutex_is_held(&m));
    EXPECT_EQ(count_drop_and_lock_mutex(&counter, &m), 1);
    EXPECT_TRUE(mutex_is_held(&m));
    EXPECT_EQ(counter, 0);
    mutex_release(&m);
    EXPECT_EQ(m.count, 1);
}

TEST_F(SchedFixture, RwSemFastPaths) {
    rw_semaphore_record s;
    rw_sem_init(&s);
    EXPECT_EQ(rw_sem_try_read(&s), 1);
    EXPECT_EQ(rw_sem_try_write(&s), 0);
    rw_sem_release_read(&s);
    EXPECT_EQ(rw_sem_try_write(&s), 1);
    EXPECT_EQ(s.count, s32(0xffff0001));
    EXPECT_EQ(rw_sem_try_read(&s), 0);
    // The writer becomes the one reader, which is why two read releases are needed below to get
    // back to 0.
    rw_sem_downgrade(&s);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(rw_sem_try_read(&s), 1);
    rw_sem_release_read(&s);
    rw_sem_release_read(&s);
    EXPECT_EQ(s.count, 0);
}

}  // namespace kern
