# The virtual shared object's code: the two signal returns, the system-call entry programs
# find through auxiliary entry 32, and the point SYSEXIT returns to. The kernel relies on the
# offsets (from the object's base: this section starts at 0x400); each .org below fails the
# build if code in front of it grows past it.
    .text
    .globl vdso_signal_return, vdso_signal_return_realtime, vdso_syscall_entry
    .type vdso_signal_return, @function
    .type vdso_signal_return_realtime, @function
    .type vdso_syscall_entry, @function

# base + 0x400: a classic frame's return address; drops the signal number.
vdso_signal_return:
    popl %eax
    movl $119, %eax
    int $0x80
    .size vdso_signal_return, . - vdso_signal_return

    .org 0xc, 0x90
# base + 0x40c: a real-time frame's return address.
vdso_signal_return_realtime:
    movl $173, %eax
    int $0x80
    .size vdso_signal_return_realtime, . - vdso_signal_return_realtime

    .org 0x14, 0x90
# base + 0x414: the entry. The kernel reads the sixth argument at the saved bp and returns to
# base + 0x424 with the stack as this routine left it.
vdso_syscall_entry:
    pushl %ecx
    pushl %edx
    pushl %ebp
1:  movl %esp, %ebp
    sysenter
    .org 0x22, 0x90
# base + 0x422: a call the kernel restarts resumes two bytes before the return point.
    jmp 1b
# base + 0x424: the fast return.
vdso_sysenter_return:
    popl %ebp
    popl %edx
    popl %ecx
    ret
    .size vdso_syscall_entry, . - vdso_syscall_entry
