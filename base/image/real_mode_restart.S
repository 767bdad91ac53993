/* The way back to the firmware: copied to offset 0x40 of the low trampoline page and entered at
 * its physical address with eax = the restart type, paging on through tables that map low
 * memory one to one, and the page's descriptor table at offset 0xf0 filled by the caller
 * (0: its own pseudo-descriptor, 0x08: 16-bit code based at this code, 0x10: 16-bit data).
 *
 *   32-bit, paged -> paging off -> 16-bit protected (cs base = code) -> real mode -> firmware
 */
#define REL(x) ((x) - real_mode_restart_start)

    .section .rodata
    .globl real_mode_restart_start, real_mode_restart_end
    .code32
real_mode_restart_start:
    movl %eax, %ebx
    movl %cr0, %ecx
    andl $0x7fffffff, %ecx             /* paging off: this code is where it is mapped */
    movl %ecx, %cr0
    xorl %ecx, %ecx
    movl %ecx, %cr3
    lgdtl 0x80f0                       /* the table's first entry is its own pseudo-descriptor */
    ljmpl $0x08, $REL(protected_16)

    .code16
protected_16:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movl %cr0, %ecx
    andl $0x00000010, %ecx             /* protection off, extension-type bit kept */
    movl %ecx, %cr0
    ljmpw $0x0804, $REL(real_16)       /* the code's physical address 0x8040 as a segment */

real_16:
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movw $0x7000, %sp
    lidtw %cs:REL(real_idt)
    ljmpw $0xf000, $0xfff0             /* the firmware's reset entry */

    .balign 4
real_idt:
    .word 0x3ff
    .long 0
real_mode_restart_end:
