// Performance events in the running system: /bin/pmc_probe opens groups and inherited events
// on itself and its children through the open call, and sees the refusals an ordinary user and
// a machine without counters get, and maps a ring of samples and parses every record.
#include "base/image_test.h"
#include "trace/perf/pmc.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(pmc_probe_counts_groups_and_fork_trees) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const argv[] = {"/bin/pmc_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/pmc_probe", argv, envp), 42 << 8);
    // Every event the probe made went with its files and its exit.
    image_expect_eq(pmc_task_switch_users, 0);
}

}  // namespace kern
