// The instructions that touch user memory. Each has an exception-table entry: when it
// faults, the page-fault handler resumes at the fix-up, which makes the routine report the
// bytes left (copies) or -14 (single values, strings). The bulk copy is user_copy_raw in
// base/user_copy.cpp, on the sequences of base/lib/byte_moves.h. Arguments arrive in eax, edx, ecx.

#define EFAULT_RESULT -14

.macro extable from, to
    .pushsection exception_table, "a"
    .balign 4
    .long \from, \to
    .popsection
.endm

    .text

// long user_string_copy_raw(char* dst, const char* src, long count):
// bytes before the terminator (terminator copied), count when none, -14 on a fault.
    .globl user_string_copy_raw
    .type user_string_copy_raw, @function
user_string_copy_raw:
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %eax, %edi
    movl %edx, %esi
    movl %ecx, %ebx
    testl %ecx, %ecx
    jle 4f
1:  movb (%esi), %al
    movb %al, (%edi)
    testb %al, %al
    jz 3f
    incl %esi
    incl %edi
    decl %ecx
    jnz 1b
3:  movl %ebx, %eax
    subl %ecx, %eax
    jmp 6f
4:  xorl %eax, %eax
    jmp 6f
5:  movl $EFAULT_RESULT, %eax
6:  popl %edi
    popl %esi
    popl %ebx
    ret
    extable 1b, 5b
    .size user_string_copy_raw, . - user_string_copy_raw

// int user_load_N_raw(const void* addr, uN* out): 0, or -14 with *out untouched.

    .globl user_load_1_raw
    .type user_load_1_raw, @function
user_load_1_raw:
1:  movb (%eax), %cl
    movb %cl, (%edx)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_load_1_raw, . - user_load_1_raw

    .globl user_load_2_raw
    .type user_load_2_raw, @function
user_load_2_raw:
1:  movw (%eax), %cx
    movw %cx, (%edx)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_load_2_raw, . - user_load_2_raw

    .globl user_load_4_raw
    .type user_load_4_raw, @function
user_load_4_raw:
1:  movl (%eax), %ecx
    movl %ecx, (%edx)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_load_4_raw, . - user_load_4_raw

// int user_store_N_raw(void* addr, u32 value[, u32 high]): 0 or -14.
    .globl user_store_1_raw
    .type user_store_1_raw, @function
user_store_1_raw:
1:  movb %dl, (%eax)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_store_1_raw, . - user_store_1_raw

    .globl user_store_2_raw
    .type user_store_2_raw, @function
user_store_2_raw:
1:  movw %dx, (%eax)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_store_2_raw, . - user_store_2_raw

    .globl user_store_4_raw
    .type user_store_4_raw, @function
user_store_4_raw:
1:  movl %edx, (%eax)
    xorl %eax, %eax
    ret
2:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 2b
    .size user_store_4_raw, . - user_store_4_raw

// The two halves are separate stores: a fault on the second (the value straddles into an
// unmapped page) leaves the first written, which callers accept for a -14 result.
    .globl user_store_8_raw
    .type user_store_8_raw, @function
user_store_8_raw:
1:  movl %edx, (%eax)
2:  movl %ecx, 4(%eax)
    xorl %eax, %eax
    ret
3:  movl $EFAULT_RESULT, %eax
    ret
    extable 1b, 3b
    extable 2b, 3b
    .size user_store_8_raw, . - user_store_8_raw

    .section .note.GNU-stack, "", @progbits
