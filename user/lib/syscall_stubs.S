/* long syscall_trap(number, a1..a6) and long syscall_call(number, a1..a6): arguments in eax and
 * ebx, ecx, edx, esi, edi, ebp as the kernel takes them; the callee-saved registers come back. */
    .text
    .globl syscall_trap, syscall_call
    .type syscall_trap, @function
    .type syscall_call, @function

.macro load_arguments
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %ebx
    movl 20(%esp), %eax
    movl 24(%esp), %ebx
    movl 28(%esp), %ecx
    movl 32(%esp), %edx
    movl 36(%esp), %esi
    movl 40(%esp), %edi
    movl 44(%esp), %ebp
.endm

.macro restore_registers
    popl %ebx
    popl %esi
    popl %edi
    popl %ebp
.endm

syscall_trap:
    load_arguments
    int $0x80
    restore_registers
    ret
    .size syscall_trap, . - syscall_trap

syscall_call:
    load_arguments
    cmpl $0, user_syscall_entry
    je 1f
    call *user_syscall_entry
    restore_registers
    ret
1:  int $0x80
    restore_registers
    ret
    .size syscall_call, . - syscall_call

    .section .note.GNU-stack, "", @progbits
