#pragma once
// Image tests that start a user program as a kernel helper with descriptors 0-2 on the console.
#include "base/types.h"
#include "core/kernel/user_helper.h"
#include "vfs/exec/exec_init.h"

namespace kern {

inline int probe_console_hook(user_helper_request*, credentials*) {
    console_descriptors_open();
    return 0;
}

// Runs path with argv and envp and waits for it: the wait status, or -12 when no request could
// be made.
inline int probe_run(const char* path, const char* const* argv, const char* const* envp) {
    user_helper_request* r = user_helper_prepare(path, argv, envp, 0xd0);
    if (!r)
        return -enomem;
    user_helper_set_hooks(r, probe_console_hook, nullptr, nullptr);
    return user_helper_run(r, user_helper_mode_exit);
}

}  // namespace kern
