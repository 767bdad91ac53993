/* Suspend to memory on the boot CPU, and the way back.
 *
 * sleep_cpu_suspend(enter) saves what the firmware's reset loses and the wake code cannot
 * rebuild (callee-saved registers, flags, stack, descriptor tables, task and local tables,
 * segment registers, CR3), then calls enter, which puts the machine to sleep. It returns
 * enter's result when the machine did not sleep, and 0 when it slept and woke:
 *
 *   firmware (real mode, cs:ip = 0x0840:0000)
 *     -> sleep_wake_start: flat descriptors of its own, protected mode
 *     -> CR4, EFER, the kernel's tables (low memory one to one), CR0 with paging
 *     -> sleep_wake_resume (linked address): the kernel's descriptor tables, segments, task
 *        register (its busy mark cleared first), stack, CR3; back into the caller with 0
 *
 * QEMU writes the image it loaded back over the kernel's pages at the reset, so the wake code
 * first copies back the snapshot taken just before the sleep (pages listed as destination and
 * source pairs, physical addresses), while paging is still off.
 *
 *   +params  kernel CR3, CR4, CR0, EFER low, EFER high, EFER present, resume address,
 *            snapshot list, snapshot page count
 */
#define WAKE_PHYS 0x8400
#define WREL(x) ((x) - sleep_wake_start)
#define PARAM(n) (WAKE_PHYS + WREL(sleep_wake_params) + 4 * (n))

    .section .rodata
    .balign 16
    .globl sleep_wake_start, sleep_wake_end, sleep_wake_params
    .code16
sleep_wake_start:
    cli
    cld
    ljmp $(WAKE_PHYS >> 4), $WREL(1f)      /* whatever split of the vector the firmware made */
1:  movw %cs, %ax
    movw %ax, %ds
    lgdtl WREL(wake_gdt_desc)
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $(WAKE_PHYS + WREL(wake_32))

    .code32
wake_32:
    movl $0x10, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl PARAM(7), %ebx
    movl PARAM(8), %edx
4:  testl %edx, %edx
    jz 5f
    movl (%ebx), %edi
    movl 4(%ebx), %esi
    movl $1024, %ecx
    rep movsl
    addl $8, %ebx
    decl %edx
    jmp 4b
5:  movl PARAM(1), %eax
    movl %eax, %cr4
    cmpl $0, PARAM(5)
    je 2f
    movl $0xc0000080, %ecx
    movl PARAM(3), %eax
    movl PARAM(4), %edx
    wrmsr
2:  movl PARAM(0), %eax
    movl %eax, %cr3
    movl PARAM(2), %eax
    movl %eax, %cr0
    jmp 3f
3:  movl PARAM(6), %eax
    jmp *%eax

    .balign 8
wake_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff           /* 0x08: flat code */
    .quad 0x00cf92000000ffff           /* 0x10: flat data */
wake_gdt_desc:
    .word 3 * 8 - 1
    .long WAKE_PHYS + WREL(wake_gdt)

    .balign 4
sleep_wake_params:
    .long 0, 0, 0, 0, 0, 0, 0, 0, 0
sleep_wake_end:

    .data
    .balign 8
saved_gdt:  .word 0
            .long 0
            .word 0
saved_idt:  .word 0
            .long 0
            .word 0
saved_esp:  .long 0
saved_cr3:  .long 0
saved_cs:   .long 0
saved_ds:   .word 0
saved_es:   .word 0
saved_fs:   .word 0
saved_gs:   .word 0
saved_ss:   .word 0
saved_ldt:  .word 0
saved_tr:   .word 0

    .text
    .globl sleep_cpu_suspend, sleep_wake_resume
    .type sleep_cpu_suspend, @function
sleep_cpu_suspend:
    movl 4(%esp), %eax
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushfl
    movl %esp, saved_esp
    movl %cr3, %ecx
    movl %ecx, saved_cr3
    sgdt saved_gdt
    sidt saved_idt
    sldt saved_ldt
    str saved_tr
    xorl %ecx, %ecx
    movw %cs, %cx
    movl %ecx, saved_cs
    movw %ds, saved_ds
    movw %es, saved_es
    movw %fs, saved_fs
    movw %gs, saved_gs
    movw %ss, saved_ss
    call *%eax                          /* back only when the machine stayed awake */
    popfl
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size sleep_cpu_suspend, . - sleep_cpu_suspend

    .type sleep_wake_resume, @function
sleep_wake_resume:
    lgdt saved_gdt
    movl saved_esp, %esp                /* flat stack segment still: the linked address works */
    pushl saved_cs
    pushl $1f
    lret
1:  movw saved_ss, %ss
    movw saved_ds, %ds
    movw saved_es, %es
    /* A task register loads only from a descriptor not marked busy, and the one in the table
     * still is from before the sleep. */
    movzwl saved_tr, %eax
    andl $~7, %eax
    addl saved_gdt + 2, %eax
    andb $~2, 5(%eax)
    ltr saved_tr
    lldt saved_ldt
    movw saved_fs, %fs
    movw saved_gs, %gs
    lidt saved_idt
    movl saved_cr3, %eax
    movl %eax, %cr3
    popfl
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    xorl %eax, %eax
    ret
    .size sleep_wake_resume, . - sleep_wake_resume
