#pragma once
// Capability tests that guard privileged operations. Until credentials exist every task is the
// boot task's root with every capability, so the least form below answers yes.
namespace kern {

// The capabilities the kernel's own code tests (others exist up to 36).
enum : int {
    capability_kill = 5,
    capability_setgid = 6,
    capability_setuid = 7,
    capability_sys_rawio = 17,
    capability_sys_ptrace = 19,
    capability_sys_admin = 21,
    capability_sys_boot = 22,
    capability_sys_nice = 23,
    capability_sys_resource = 24,
    capability_sys_time = 25,
    capability_max = 36,
};

// True when the running task holds the capability in the initial user namespace.
bool capability_check(int capability);

}  // namespace kern
