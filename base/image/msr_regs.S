// The register-set model-register accesses: every general register but esp is loaded from an
// eight-word block (eax, ecx, edx, ebx, unused, ebp, esi, edi), the instruction runs and the
// registers are stored back. A fault leaves the block as it was and gives -5. The block's
// address arrives in eax.

#define EIO_RESULT -5

.macro msr_regs name, insn
    .globl \name
    .type \name, @function
\name:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %eax              // the block, for the stores
    movl 4(%eax), %ecx
    movl 8(%eax), %edx
    movl 12(%eax), %ebx
    movl 20(%eax), %ebp
    movl 24(%eax), %esi
    movl 28(%eax), %edi
    movl 0(%eax), %eax
1:  \insn
    xchgl %eax, (%esp)      // the block back, the output eax kept on the stack
    movl %ecx, 4(%eax)
    movl %edx, 8(%eax)
    movl %ebx, 12(%eax)
    movl %ebp, 20(%eax)
    movl %esi, 24(%eax)
    movl %edi, 28(%eax)
    popl %ecx
    movl %ecx, 0(%eax)
    xorl %eax, %eax
3:  popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
2:  addl $4, %esp
    movl $EIO_RESULT, %eax
    jmp 3b
    .pushsection exception_table, "a"
    .balign 4
    .long 1b, 2b
    .popsection
    .size \name, . - \name
.endm

    .text
    msr_regs msr_regs_read_raw, rdmsr
    msr_regs msr_regs_write_raw, wrmsr
