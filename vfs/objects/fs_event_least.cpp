// File-system events without a notification core: nobody watches, so nothing is delivered.
#include "vfs/objects/fs_event.h"

namespace kern {

void (*fs_event_recorder)(void* target, u32 mask, const char* name, u32 cookie);

namespace {
u32 last_cookie;
}

int fs_event_dispatch(void* target, u32 mask, const void*, int, const char* name, u32 cookie) {
    if (fs_event_recorder)
        fs_event_recorder(target, mask, name, cookie);
    return 0;
}

// No directory is watched: nothing to tell a parent.
void fs_event_parent_notify(const path_pair*, direntry*, u32) {}

u32 fs_event_cookie_next() { return __atomic_add_fetch(&last_cookie, 1, __ATOMIC_RELAXED); }

}  // namespace kern
