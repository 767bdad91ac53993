// Sleepable read-copy-update on host CPUs: readers may move between CPUs, a destroy with a
// reader inside only warns, and a writer returns once the counters it flipped are empty.
#include <gtest/gtest.h>

#include "sched/rcu/sleepable_rcu.h"
#include "sched/tests/cpu_machine.h"

namespace kern {
namespace {

using sleepable_rcu = cpu_machine;

TEST_F(sleepable_rcu, readers_move_between_cpus_and_writers_flip_the_counters) {
    sleepable_rcu_record r = {};
    on_cpu(0, [&] { ASSERT_EQ(sleepable_rcu_init(&r), 0); });
    int index = -1;
    on_cpu(1, [&] { index = sleepable_rcu_reader_enter(&r); });
    EXPECT_EQ(index, 0);
    EXPECT_EQ(sleepable_rcu_readers(&r, 0), 1);
    on_cpu(3, [&] { sleepable_rcu_reader_exit(&r, index); });  // left on another CPU
    EXPECT_EQ(sleepable_rcu_readers(&r, 0), 0);
    EXPECT_EQ(per_cpu_ptr(r.per_cpu, 3)->c[0], -1);
    // A writer with no reader inside: two counter flips would be wrong, one is right.
    on_cpu(2, [&] { sleepable_rcu_wait(&r); });
    EXPECT_EQ(sleepable_rcu_completed(&r), 1u);
    on_cpu(0, [&] { EXPECT_EQ(sleepable_rcu_reader_enter(&r), 1); });  // new readers: the other counter
    // Destroying it with that reader inside only warns; the record stays usable.
    on_cpu(0, [&] { sleepable_rcu_destroy(&r); });
    EXPECT_NE(r.per_cpu, nullptr);
    on_cpu(0, [&] { sleepable_rcu_reader_exit(&r, 1); });
    on_cpu(0, [&] { sleepable_rcu_destroy(&r); });
    EXPECT_EQ(r.per_cpu, nullptr);
}

}  // namespace
}  // namespace kern
