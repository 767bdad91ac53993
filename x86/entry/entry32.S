/* kernel_entry_32: the first code of the kernel. Entered from the boot loader on the boot CPU
 * in protected mode with paging off, flat segments, and the physical address of the boot
 * parameter block in esi. Every address used here is physical (link address - 0xc0000000).
 * It settles its segments and stack, clears the zeroed-data area, copies the boot block and
 * the command line, builds the first PAE tables, and jumps on to startup_continue_32.
 */
#define PHYS(sym) ((sym) - 0xc0000000)

#define LOADER_FLAGS 0x211
#define COMMAND_LINE_PHYS 0x228
#define KEEP_SEGMENTS 0x40

    .section .text.entry, "ax"
    .code32
    .globl kernel_entry_32
    .type kernel_entry_32, @function
kernel_entry_32:
    /* 1. The boot stack's physical top. */
    movl PHYS(boot_stack_top_ptr), %ebp
    addl $0x40000000, %ebp

    /* 2. Our own descriptor table and data selectors, unless the loader asks to keep its. */
    testb $KEEP_SEGMENTS, LOADER_FLAGS(%esi)
    jnz 1f
    lgdt PHYS(boot_gdt_descriptor)
    movl $0x18, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
1:
    /* 3. The stack, in both cases. */
    movl %ebp, %esp

    /* 4. Clear the zeroed-data area. */
    cld
    xorl %eax, %eax
    movl $PHYS(zeroed_data_start), %edi
    movl $PHYS(zeroed_data_end), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    rep stosl

    /* 5. Copy the boot block (after the clearing: the copy lies in the zeroed-data area). */
    movl $PHYS(boot_block_copy), %edi
    movl $1024, %ecx
    rep movsl

    /* 6. The command line, 2048 bytes whatever its length; untouched when there is none. */
    movl PHYS(boot_block_copy) + COMMAND_LINE_PHYS, %esi
    testl %esi, %esi
    jz 2f
    movl $PHYS(command_line_copy), %edi
    movl $512, %ecx
    rep movsl
2:
    /* 7. Early page tables: whole 2 MB tables until the entry value reaches the bound. */
    movl $PHYS(image_end), %edi             /* T */
    movl $PHYS(initial_pmd), %edx           /* D */
    movl $0x003, %eax                       /* V */
3:
    leal 0x067(%edi), %ecx
    movl %ecx, (%edx)
    addl $8, %edx
    movl $512, %ecx
4:
    movl %eax, (%edi)
    movl $0, 4(%edi)
    addl $0x1000, %eax
    addl $8, %edi
    decl %ecx
    jnz 4b
    cmpl $boot_table_bound, %eax
    jb 3b

    /* 8. Where the next early table goes, and how much is mapped. */
    leal 0xc0000000(%edi), %ecx
    movl %ecx, PHYS(initial_table_end)
    shrl $12, %eax
    movl %eax, PHYS(mapped_pfn_limit)

    /* 9. The fixed-mapping table in the last directory entry. */
    movl $PHYS(initial_fixmap_table) + 0x067, PHYS(initial_pmd) + 511 * 8

    /* 10. On to the start-up continuation, still at physical addresses. */
    jmp startup_continue_32
    .size kernel_entry_32, . - kernel_entry_32

/* The zeroed-data area opens with the directory and the fixed-mapping table. */
    .section .bss.initial_tables, "aw", @nobits
    .balign 4096
    .globl initial_pmd, initial_fixmap_table
initial_pmd:
    .skip 4096
initial_fixmap_table:
    .skip 4096

    .section .bss, "aw", @nobits
    .balign 4096
    .globl boot_block_copy
boot_block_copy:
    .skip 4096
    .globl mapped_pfn_limit
    .balign 4
mapped_pfn_limit:
    .skip 4
    .balign 8192
    .globl boot_stack
boot_stack:
    .skip 8192
boot_stack_end:

    .section .data, "aw"
    .balign 4
    .globl boot_stack_top_ptr, initial_table_end
boot_stack_top_ptr:
    .long boot_stack_end
initial_table_end:
    .long 0

/* Known initial content, so a boot without a command line can be seen to leave it alone. */
    .globl command_line_copy
    .balign 4
command_line_copy:
    .skip 2048, 0

/* The image's own table for the entry: the loader's flat code selector 0x10 stays usable
 * until start-up loads the proper table; 0x18 is flat read/write data. */
    .balign 8
boot_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x10: flat code */
    .quad 0x00cf92000000ffff    /* 0x18: flat data */
boot_gdt_end:
    .globl boot_gdt_descriptor
    .balign 4
    .word 0
boot_gdt_descriptor:
    .word boot_gdt_end - boot_gdt - 1
    .long PHYS(boot_gdt)
