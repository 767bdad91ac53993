/* The other CPUs start here in real mode after the start-up IPI, at the page the boot CPU
 * copied this code to (vector 0x08: physical 0x8000, cs = 0x0800, ip = 0). It loads a flat
 * descriptor table of its own, enters protected mode, turns on PAE paging with the kernel's
 * top-level table and jumps to the linked address of the C entry on the stack it was given.
 *
 * When the kernel's tables use the no-execute bit, it is switched on before paging: a CPU
 * brought back after start-up meets no-execute entries (its stack) at once, and without the
 * switch they are reserved bits, a fault with no handler yet and so a reset.
 *
 *   +0      code            +params  cr3, stack top, entry, EFER bits (filled by the boot CPU)
 */
#define TRAMPOLINE_PHYS 0x8000
#define REL(x) ((x) - smp_trampoline_start)

    .section .rodata
    .balign 16
    .globl smp_trampoline_start, smp_trampoline_end, smp_trampoline_params
    .code16
smp_trampoline_start:
    cli
    cld
    movw %cs, %ax
    movw %ax, %ds
    lgdtl REL(trampoline_gdt_desc)
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $(TRAMPOLINE_PHYS + REL(trampoline_32))

    .code32
trampoline_32:
    movl $0x10, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %cr4, %eax
    orl $0x20, %eax                    /* PAE */
    movl %eax, %cr4
    movl TRAMPOLINE_PHYS + REL(smp_trampoline_params) + 12, %ebx
    testl %ebx, %ebx
    jz 1f
    movl $0xc0000080, %ecx             /* EFER */
    rdmsr
    orl %ebx, %eax
    wrmsr
1:
    movl TRAMPOLINE_PHYS + REL(smp_trampoline_params), %eax
    movl %eax, %cr3
    movl %cr0, %eax
    orl $0x80000000, %eax              /* paging */
    movl %eax, %cr0
    movl TRAMPOLINE_PHYS + REL(smp_trampoline_params) + 4, %esp
    movl TRAMPOLINE_PHYS + REL(smp_trampoline_params) + 8, %eax
    xorl %ebp, %ebp
    jmp *%eax

    .balign 8
trampoline_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff           /* 0x08: flat code */
    .quad 0x00cf92000000ffff           /* 0x10: flat data */
trampoline_gdt_desc:
    .word 3 * 8 - 1
    .long TRAMPOLINE_PHYS + REL(trampoline_gdt)

    .balign 4
smp_trampoline_params:
    .long 0, 0, 0, 0
smp_trampoline_end:
