/* The boot shim: stands in for the boot loader under a multiboot loader. It runs at its
 * physical addresses with paging off, builds the boot parameter block (boot_shim.cpp) and
 * enters kernel_entry_32 at physical 0x1200000 with esi pointing at the block.
 */
#define MULTIBOOT_MAGIC 0x1badb002
/* page-aligned modules, memory information and map; the ELF's program headers say the rest */
#define MULTIBOOT_FLAGS 0x00000003

#define SHIM_CODE 0x10
#define SHIM_DATA 0x20          /* default path: the entry replaces it with its own 0x18 */
#define SHIM_DATA_KEPT 0x28     /* kept path: differs from 0x18 so the tests can tell */

    .section .boot_shim.header, "a"
    .balign 4
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .section .boot_shim.text, "ax"
    .code32
    .globl boot_shim_start
    .type boot_shim_start, @function
boot_shim_start:
    cli
    cld
    movl $shim_stack_top, %esp
    pushl %ebx                  /* multiboot information */
    pushl %eax                  /* loader magic */
    call boot_shim_build        /* stack arguments; returns the block */
    movl %eax, %esi

    lgdt shim_gdt_descriptor
    ljmp $SHIM_CODE, $1f
1:
    movl $SHIM_DATA, %eax
    testb $0x40, 0x211(%esi)
    jz 2f
    movl $SHIM_DATA_KEPT, %eax
2:
    movl %eax, shim_data_selector
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    xorl %ebp, %ebp
    movl $(kernel_entry_32 - 0xc0000000), %eax
    jmp *%eax
    .size boot_shim_start, . - boot_shim_start

/* Overlap-safe byte moves for the shim (it must not call kernel code linked high).
 * void shim_move(void* dst, const void* src, u32 n), stack arguments. */
    .globl shim_move
    .type shim_move, @function
shim_move:
    pushl %esi
    pushl %edi
    movl 12(%esp), %edi
    movl 16(%esp), %esi
    movl 20(%esp), %ecx
    cmpl %esi, %edi
    jbe 1f
    leal -1(%esi, %ecx), %esi   /* dst above src: copy from the top down */
    leal -1(%edi, %ecx), %edi
    std
    rep movsb
    cld
    jmp 2f
1:
    rep movsb
2:
    popl %edi
    popl %esi
    ret
    .size shim_move, . - shim_move

    .section .boot_shim.data, "aw"
    .balign 8
shim_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x10: flat code */
    .quad 0                     /* 0x18: unused here, so only the entry's table provides it */
    .quad 0x00cf92000000ffff    /* 0x20: flat data */
    .quad 0x00cf92000000ffff    /* 0x28: flat data */
shim_gdt_end:
    .balign 4
    .word 0
    .globl shim_gdt_descriptor
shim_gdt_descriptor:
    .word shim_gdt_end - shim_gdt - 1
    .long shim_gdt
    .globl shim_data_selector
    .balign 4
shim_data_selector:
    .long 0
    .balign 16
shim_stack:
    .skip 4096
shim_stack_top:
