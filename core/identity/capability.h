#pragma once
// Capability tests that guard privileged operations, and the calls that read and set a
// process's capability sets. The decision itself is the security layer's.
#include "base/types.h"

namespace kern {

struct task_record;
struct user_namespace;

// The capabilities the kernel's own code tests (others exist up to 36).
enum : int {
    capability_chown = 0,
    capability_override_access = 1,
    capability_override_read_search = 2,
    capability_fowner = 3,
    capability_fsetid = 4,
    capability_kill = 5,
    capability_setgid = 6,
    capability_setuid = 7,
    capability_setpcap = 8,
    capability_sys_module = 16,
    capability_sys_rawio = 17,
    capability_sys_ptrace = 19,
    capability_sys_admin = 21,
    capability_sys_boot = 22,
    capability_sys_nice = 23,
    capability_sys_resource = 24,
    capability_sys_time = 25,
    capability_max = 36,
};

// Versions of the user-visible header.
constexpr u32 capability_version_1 = 0x19980330;  // one word per set
constexpr u32 capability_version_2 = 0x20071026;  // two words, deprecated
constexpr u32 capability_version_3 = 0x20080522;  // two words, current

struct capability_user_header {
    u32 version;
    s32 pid;
};
struct capability_user_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
static_assert(sizeof(capability_user_header) == 8 && sizeof(capability_user_data) == 12);

// Whether the running task holds the capability (its acting credentials); a success marks the
// task as having used a privilege. A number outside 0..36 is a programming error and traps.
bool capability_check_in_ns(const user_namespace* ns, int capability);
// In the initial user namespace.
bool capability_check(int capability);
// In the caller's own user namespace.
bool capability_check_own_ns(int capability);

// The same for another task's real credentials, without marking it.
bool task_capability_test(task_record* task, const user_namespace* ns, int capability);
bool task_capability_test_init_ns(task_record* task, int capability);
bool task_capability_test_quiet(task_record* task, const user_namespace* ns, int capability);
bool task_capability_test_quiet_init_ns(task_record* task, int capability);

int capability_version_check(capability_user_header* user_header, int* words);
int capability_get_call(capability_user_header* user_header, capability_user_data* user_data);
int capability_set_call(capability_user_header* user_header, const capability_user_data* user_data);

}  // namespace kern
