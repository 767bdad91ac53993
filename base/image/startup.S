/* startup_continue_32: entered from kernel_entry_32 at physical addresses with paging off.
 * Records what the entry left, turns on PAE paging through initial_pmd, moves to the linked
 * (virtual) addresses and goes on in C++.
 */
#define PHYS(sym) ((sym) - 0xc0000000)

    .text
    .code32
    .globl startup_continue_32
    .type startup_continue_32, @function
startup_continue_32:
    movl %esi, PHYS(boot_arrival) + 0
    movl %cs, %eax
    movl %eax, PHYS(boot_arrival) + 4
    movl %ds, %eax
    movl %eax, PHYS(boot_arrival) + 8
    movl %es, %eax
    movl %eax, PHYS(boot_arrival) + 12
    movl %fs, %eax
    movl %eax, PHYS(boot_arrival) + 16
    movl %gs, %eax
    movl %eax, PHYS(boot_arrival) + 20
    movl %ss, %eax
    movl %eax, PHYS(boot_arrival) + 24
    sgdt PHYS(boot_arrival) + 28

    movl %cr4, %eax
    orl $0x20, %eax                     /* PAE */
    movl %eax, %cr4
    movl $PHYS(initial_pdpt), %eax
    movl %eax, %cr3
    movl %cr0, %eax
    orl $0x80000000, %eax               /* paging */
    movl %eax, %cr0
    movl $1f, %eax
    jmp *%eax
1:
    addl $0xc0000000, %esp              /* the same stack at its linked address */
    xorl %ebp, %ebp
    call startup_main
2:
    hlt
    jmp 2b
    .size startup_continue_32, . - startup_continue_32

    .data
/* Top-level table: entries 0 and 3 use initial_pmd, so low memory stays identity-mapped and
 * 0xc0000000 maps physical 0. A top-level entry takes only the present bit. */
    .balign 32
    .globl initial_pdpt
initial_pdpt:
    .long PHYS(initial_pmd) + 1, 0
    .long 0, 0
    .long 0, 0
    .long PHYS(initial_pmd) + 1, 0

    .balign 4
    .globl boot_arrival
boot_arrival:
    .skip 34
