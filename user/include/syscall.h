#pragma once
// System-call stubs. syscall_trap always enters through int 0x80; syscall_call through the
// shared object's entry when the auxiliary vector published one (int 0x80 otherwise). Both
// return the kernel's result: a negative error number from -4095 to -1, or the value.
#include "user/include/abi.h"
#include "user/include/syscall_numbers.h"

extern "C" {
long syscall_trap(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0);
long syscall_call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0);
// The entry syscall_call uses (0 for the software interrupt) and the shared object's base.
extern unsigned long user_syscall_entry;
extern unsigned long user_vdso_base;
// A new task by clone (flags as the clone call takes them) on its own stack, running fn(arg)
// and ending with the exit call when fn returns: its id, or a negative error number.
long thread_spawn(unsigned long flags, void* stack_top, void (*fn)(void*), void* arg);
// The same with the child-tid word of the set-tid and clear-tid clone flags.
long thread_spawn_tid(unsigned long flags, void* stack_top, void (*fn)(void*), void* arg, volatile int* child_tid);
}

namespace user {

[[noreturn]] inline void exit_process(int code) {
    for (;;) syscall_call(sys_exit_group, code);
}

}  // namespace user
