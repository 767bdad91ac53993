// Huge pages from a user program: the boot with the root image ("test.rootmount") runs
// /bin/huge_probe, which sizes the pool, mounts the huge-page file system and maps, forks,
// unmaps, truncates and faults its pages (its exit code names the line of the first failed
// check). Afterwards the pool is empty again.
#include "base/image_test.h"
#include "memory/huge/huge_pages.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(huge_probe_maps_files_and_anonymous_huge_pages) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const argv[] = {"/bin/huge_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/huge_probe", argv, envp), 42 << 8);
    huge_pool* p = huge_default_pool();
    image_expect_eq(p->total, 0u);
    image_expect_eq(p->reserved, 0u);
}

}  // namespace kern
