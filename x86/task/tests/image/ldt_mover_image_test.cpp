// Threads of one process grow their shared local table and run on 16-bit stack segments of it
// while they move between CPUs by their own affinity changes and by the tick's balancing; a
// process per round forks and exits, and a process without a table then visits every CPU.
// Every CPU a task is resumed on must have that task's table loaded, or none.
#include "base/image_test.h"
#include "sched/balance/balance.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(ldt_threads_moving_between_cpus_find_their_table_loaded) {
    if (!image_booted_with("test.rootmount")) return;
    u32 was_on = __atomic_exchange_n(&fair_balance_on, 1u, __ATOMIC_RELAXED);
    static const char* const argv[] = {"/bin/ldt_mover", "12", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/ldt_mover", argv, envp), 42 << 8);
    __atomic_store_n(&fair_balance_on, was_on, __ATOMIC_RELAXED);
}

}  // namespace kern
