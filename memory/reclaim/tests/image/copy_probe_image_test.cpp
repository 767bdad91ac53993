// A copy larger than memory: the boot with "test.copy" (64 MB, the root image as the RAM disk,
// an empty ext2 volume as the second IDE disk) runs /bin/copy_probe, which writes a 200 MB
// file and copies it. Nothing may be killed, the reclaim thread must have freed pages, and
// tools/run-copy-disk-test.sh compares the disk's copy with the pattern afterwards.
#include "base/image_test.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(copy_probe_copies_a_file_larger_than_memory) {
    if (!image_booted_with("test.copy")) return;
    static const char* const argv[] = {"/bin/copy_probe", nullptr};
    static const char* const envp[] = {nullptr};
    u64 kills = memory_event_sum(ev_oom_kills);
    image_expect_eq(probe_run("/bin/copy_probe", argv, envp), 42 << 8);
    image_expect_eq(memory_event_sum(ev_oom_kills), kills);
    u64 freed_by_thread = 0;
    for (int z = 0; z < zone_count; z++) freed_by_thread += memory_event_sum(memory_event(ev_steal_reclaimer0 + z));
    image_expect(freed_by_thread > 0);
}

}  // namespace kern
