/* Program entry. The kernel leaves the stack as
 *   sp -> argc, argv[0..argc-1], 0, envp[..], 0, auxiliary pairs (type, value) .., 0, 0
 * with every other register undefined; the frame chain starts here. */
    .text
    .globl _start
    .type _start, @function
_start:
    xorl %ebp, %ebp
    movl %esp, %eax
    andl $-16, %esp
    subl $12, %esp
    pushl %eax
    call user_start
    ud2
    .size _start, . - _start

    .section .note.GNU-stack, "", @progbits
