/* long thread_spawn(flags, stack_top, fn, arg): a new task by clone with the given flags,
 * started on stack_top running fn(arg) and ending with the exit call when fn returns. The
 * clone goes through int 0x80: the shared object's fast entry returns through words on the
 * caller's stack, which the new task does not have. Returns the new task's id or a negative
 * error number. */
    .text
    .globl thread_spawn
    .type thread_spawn, @function
thread_spawn:
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %ebx
    movl 20(%esp), %ebx
    movl 24(%esp), %ecx
    /* fn and arg wait on the new stack: the new task pops fn and passes arg in place. */
    subl $8, %ecx
    movl 28(%esp), %eax
    movl %eax, 0(%ecx)
    movl 32(%esp), %eax
    movl %eax, 4(%ecx)
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    movl $120, %eax
    int $0x80
    testl %eax, %eax
    jnz 1f
    xorl %ebp, %ebp
    popl %eax
    call *%eax
    movl $1, %eax
    xorl %ebx, %ebx
    int $0x80
    ud2
1:  popl %ebx
    popl %esi
    popl %edi
    popl %ebp
    ret
    .size thread_spawn, . - thread_spawn

/* long thread_spawn_tid(flags, stack_top, fn, arg, child_tid): as thread_spawn, with the
 * child-tid word the clone's set-tid and clear-tid flags name. */
    .globl thread_spawn_tid
    .type thread_spawn_tid, @function
thread_spawn_tid:
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %ebx
    movl 20(%esp), %ebx
    movl 24(%esp), %ecx
    subl $8, %ecx
    movl 28(%esp), %eax
    movl %eax, 0(%ecx)
    movl 32(%esp), %eax
    movl %eax, 4(%ecx)
    movl 36(%esp), %edi
    xorl %edx, %edx
    xorl %esi, %esi
    movl $120, %eax
    int $0x80
    testl %eax, %eax
    jnz 1f
    xorl %ebp, %ebp
    popl %eax
    call *%eax
    movl $1, %eax
    xorl %ebx, %ebx
    int $0x80
    ud2
1:  popl %ebx
    popl %esi
    popl %edi
    popl %ebp
    ret
    .size thread_spawn_tid, . - thread_spawn_tid

    .section .note.GNU-stack, "", @progbits
