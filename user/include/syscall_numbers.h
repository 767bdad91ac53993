#pragma once
// System-call numbers, from the published table (shared/abi/system-calls.md). Programs take
// every number from here.

namespace user {

enum syscall_number : long {
    sys_restart = 0,
    sys_exit = 1,
    sys_fork = 2,
    sys_read = 3,
    sys_write = 4,
    sys_open = 5,
    sys_close = 6,
    sys_waitpid = 7,
    sys_execve = 11,
    sys_time = 13,
    sys_getpid = 20,
    sys_setuid_narrow = 23,
    sys_getuid_narrow = 24,
    sys_kill = 37,
    sys_pipe = 42,
    sys_times = 43,
    sys_brk = 45,
    sys_geteuid_narrow = 49,
    sys_dup2 = 63,
    sys_getppid = 64,
    sys_sigsuspend = 72,
    sys_wait4 = 114,
    sys_sigreturn = 119,
    sys_clone = 120,
    sys_uname = 122,
    sys_modify_ldt = 123,
    sys_mprotect = 125,
    sys_sched_setscheduler = 156,
    sys_sched_yield = 158,
    sys_nanosleep = 162,
    sys_poll = 168,
    sys_prctl = 172,
    sys_rt_sigreturn = 173,
    sys_sigaction = 174,
    sys_sigprocmask = 175,
    sys_sigpending = 176,
    sys_sigsuspend_mask = 179,
    sys_sigaltstack = 186,
    sys_vfork = 190,
    sys_mmap = 192,
    sys_getuid = 199,
    sys_gettid = 224,
    sys_tkill = 238,
    sys_user_lock = 240,
    sys_sched_setaffinity = 241,
    sys_exit_group = 252,
    sys_clock_gettime = 265,
    sys_tgkill = 270,
    sys_set_robust_list = 311,
    sys_get_robust_list = 312,
    sys_getcpu = 318,
    sys_process_vm_readv = 347,
    sys_process_vm_writev = 348,
};

// One past the last slot of the table: this and every higher number answers -38.
constexpr long syscall_table_size = 349;

}  // namespace user
