// The event layers' per-user and per-instance limits, published under fs/ so an administrator can
// raise them for programs that watch many files.
#include "core/kernel/setting.h"
#include "pseudofs/tunables.h"
#include "vfs/events/event_poll.h"
#include "vfs/events/watch_notify.h"

namespace kern {

namespace {

// A negative limit would read as "unlimited" once compared unsigned: keep them at 0 or above.
constexpr s32 limit_least = 0;
constexpr s32 limit_most = 0x7fffffff;
constexpr u32 items_least = 0;
constexpr u32 items_most = 0x7fffffff;

tunable_entry event_poll_table[] = {
    {.name = "user_watches_max", .data = &event_poll_max_user_watches, .max_length = 4, .mode = 0644,
     .handler = setting_ulong_vector_minmax, .bound_min = &items_least, .bound_max = &items_most},
    {}};

tunable_entry watch_notify_table[] = {
    {.name = "queued_events_max", .data = &watch_max_queued_events, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &limit_least, .bound_max = &limit_most},
    {.name = "user_instances_max", .data = &watch_max_instances, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &limit_least, .bound_max = &limit_most},
    {.name = "user_watches_max", .data = &watch_max_watches, .max_length = 4, .mode = 0644,
     .handler = setting_int_vector_minmax, .bound_min = &limit_least, .bound_max = &limit_most},
    {}};

}  // namespace

int event_tunables_register() {
    if (!tunables_register_path("fs/event_poll", event_poll_table) ||
        !tunables_register_path("fs/watch_notify", watch_notify_table))
        return -enomem;
    return 0;
}

}  // namespace kern
