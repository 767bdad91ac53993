// Threads of one process grow their shared local table and run on 16-bit stack segments of it
// while they move between CPUs by their own affinity changes and by the tick's balancing; a
// process per round forks and exits. Every CPU a thread is resumed on must have the current
// table loaded.
#include "base/image_test.h"
#include "core/kernel/user_helper.h"
#include "sched/balance.h"
#include "vfs/exec/exec_init.h"

namespace kern {
namespace {

int console_for_mover(user_helper_request*, credentials*) {
    console_descriptors_open();
    return 0;
}

}  // namespace

KERN_IMAGE_TEST(ldt_threads_moving_between_cpus_find_their_table_loaded) {
    if (!image_booted_with("test.rootmount")) return;
    u32 was_on = __atomic_exchange_n(&fair_balance_on, 1u, __ATOMIC_RELAXED);
    static const char* const argv[] = {"/bin/ldt_mover", "12", nullptr};
    static const char* const envp[] = {nullptr};
    user_helper_request* r = user_helper_prepare("/bin/ldt_mover", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (r) user_helper_set_hooks(r, console_for_mover, nullptr, nullptr);
    if (r) image_expect_eq(user_helper_run(r, user_helper_mode_exit), 42 << 8);
    __atomic_store_n(&fair_balance_on, was_on, __ATOMIC_RELAXED);
}

}  // namespace kern
