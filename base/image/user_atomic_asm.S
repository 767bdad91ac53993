// The atomic instructions on user words, each with an exception-table entry whose fix-up
// makes the routine report -14. Arguments arrive in eax, edx, ecx.

#define EFAULT_RESULT -14

.macro extable from, to
    .pushsection exception_table, "a"
    .balign 4
    .long \from, \to
    .popsection
.endm

    .text

// int user_cmpxchg_4_raw(u32* addr, u32* expected_io, u32 desired)
    .globl user_cmpxchg_4_raw
    .type user_cmpxchg_4_raw, @function
user_cmpxchg_4_raw:
    pushl %ebx
    movl %edx, %ebx
    movl %eax, %edx
    movl (%ebx), %eax
1:  lock cmpxchgl %ecx, (%edx)
    movl %eax, (%ebx)
    xorl %eax, %eax
    popl %ebx
    ret
2:  movl $EFAULT_RESULT, %eax
    popl %ebx
    ret
    extable 1b, 2b
    .size user_cmpxchg_4_raw, . - user_cmpxchg_4_raw

// int user_xchg_4_raw(u32* addr, u32* value_io)
    .globl user_xchg_4_raw
    .type user_xchg_4_raw, @function
user_xchg_4_raw:
    movl (%edx), %ecx
1:  xchgl %ecx, (%eax)
    movl %ecx, (%edx)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_xchg_4_raw, . - user_xchg_4_raw

// int user_xadd_4_raw(u32* addr, u32* value_io)
    .globl user_xadd_4_raw
    .type user_xadd_4_raw, @function
user_xadd_4_raw:
    movl (%edx), %ecx
1:  lock xaddl %ecx, (%eax)
    movl %ecx, (%edx)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_xadd_4_raw, . - user_xadd_4_raw

    .section .note.GNU-stack, "", @progbits
