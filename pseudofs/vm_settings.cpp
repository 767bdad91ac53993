// The write-back and out-of-memory settings, published in the tunables tree's vm directory
// beside the dirty limits: the write-back interval and expiry age, whether high memory counts
// as dirtyable, the idle write-back delay (ticks, which are centiseconds) and the two
// out-of-memory switches.
#include "base/init_calls.h"
#include "core/kernel/setting.h"
#include "memory/cache/dirty_limits.h"
#include "memory/reclaim/oom_kill.h"
#include "pseudofs/tunables.h"
#include "pseudofs/vm_settings.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/superblock_sync.h"
#include "vfs/writeback/writeback.h"

namespace kern {

namespace {

constexpr s32 none = 0, one = 1, two = 2, most = 0x7fffffff;

}  // namespace

tunable_entry vm_writeback_settings[] = {
    {.name = "writeback_interval_cs", .data = &writeback_interval_cs, .max_length = 4, .mode = 0644,
     .handler = writeback_interval_handler, .bound_min = &none, .bound_max = &most},
    {.name = "dirty_expire_cs", .data = &dirty_expire_cs, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &none, .bound_max = &most},
    {.name = "highmem_dirtyable", .data = &dirty_setting.highmem_dirtyable, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &none, .bound_max = &one},
    {.name = "idle_writeback_delay_cs", .data = &idle_writeback_delay, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &none, .bound_max = &most},
    {.name = "oom_kill_caller", .data = &oom_kill_caller_setting, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &none, .bound_max = &one},
    {.name = "oom_panic", .data = &oom_panic_setting, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &none, .bound_max = &two},
    {}};

namespace {

// After the tree's own start-up (the pseudo file systems' earlier files register it).
int vm_settings_register() { return tunables_register_path("vm", vm_writeback_settings) ? 0 : -enomem; }
KERN_INIT_CALL(vm_settings_register);

}  // namespace

}  // namespace kern
