/* The relocation code: copied to offset 0 of the control page and called there with
 * (entry-list head, hand-over list, start address, PAE flag, preserve flag), cdecl.
 * It runs from its copy, so every address it uses is computed from where it runs.
 *
 *   control page:  0x000 this code     0x800 sp  0x804 cr0  0x808 cr3  0x80c cr4
 *                  0x810 virtual addr  0x814 identity table  0x818 swap page  0x81c head
 *                  ... stack grows down from the page's end
 *
 *   virtual (old tables) -> identity tables, physical address -> paging off -> pages moved
 *   -> new kernel entered (or, preserving, called and the pages moved back)
 */
#define SAVED_SP 0x800
#define SAVED_CR0 0x804
#define SAVED_CR3 0x808
#define SAVED_CR4 0x80c
#define PAGE_VIRT 0x810
#define PAGE_TABLE 0x814
#define PAGE_SWAP 0x818
#define PAGE_HEAD 0x81c
#define CR0_CLEAR ((1 << 31) | (1 << 18) | (1 << 16) | (1 << 3) | (1 << 2))

    .section .rodata
    .balign 16
    .globl relocate_kernel_code, relocate_kernel_code_end
    .code32
relocate_kernel_code:
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    pushfl
    /* The arguments: head 24, list 28, start 32, PAE 36, preserve 40. */
    movl 28(%esp), %ebp
    movl 4(%ebp), %edi                 /* the page's kernel virtual address */
    movl %esp, SAVED_SP(%edi)
    movl %cr0, %eax
    movl %eax, SAVED_CR0(%edi)
    movl %cr3, %eax
    movl %eax, SAVED_CR3(%edi)
    movl %cr4, %eax
    movl %eax, SAVED_CR4(%edi)
    pushl $0
    popfl
    movl %edi, PAGE_VIRT(%edi)
    movl 8(%ebp), %eax
    movl %eax, PAGE_TABLE(%edi)
    movl 12(%ebp), %eax
    movl %eax, PAGE_SWAP(%edi)
    movl 24(%esp), %ebx
    movl %ebx, PAGE_HEAD(%edi)
    movl 32(%esp), %edx                /* start */
    movl 36(%esp), %ecx                /* PAE */
    movl 40(%esp), %esi                /* preserve */
    movl 0(%ebp), %ebp                 /* the page's physical address from here on */
    movl PAGE_TABLE(%edi), %eax
    movl %eax, %cr3                    /* identity tables: this page is mapped at both addresses */
    leal 4096(%ebp), %esp
    leal (identity_mapped - relocate_kernel_code)(%ebp), %eax
    jmp *%eax

    .org relocate_kernel_code + 0x7d, 0xcc
identity_mapped:
    pushl %edx
    pushl %esi
    movl %cr0, %eax
    andl $~CR0_CLEAR, %eax
    orl $1, %eax
    movl %eax, %cr0
    jmp 1f
1:  testl %ecx, %ecx
    jz 2f
    xorl %eax, %eax
    movl %eax, %cr4
2:  xorl %eax, %eax
    movl %eax, %cr3
    movl PAGE_HEAD(%ebp), %ebx
    call swap_pages
    popl %esi
    popl %edx
    testl %esi, %esi
    jnz preserve
    /* No way back: nothing of this kernel is left in the registers. */
    pushl %edx
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    ret

preserve:
    movl PAGE_SWAP(%ebp), %esp
    addl $4096, %esp
    call *%edx
    /* The new kernel kept nothing of ours: find the page again from where this runs. */
    call 3f
3:  popl %ebp
    subl $(3b - relocate_kernel_code), %ebp
    leal 4096(%ebp), %esp
    pushl %eax
    movl PAGE_HEAD(%ebp), %ebx
    call swap_pages
    movl SAVED_CR4(%ebp), %eax
    andl $0x20, %eax                   /* PAE before paging goes on again */
    movl %eax, %cr4
    movl PAGE_TABLE(%ebp), %eax
    movl %eax, %cr3
    movl SAVED_CR0(%ebp), %eax
    movl %eax, %cr0
    movl PAGE_VIRT(%ebp), %edi
    popl %edx
    leal (virtual_mapped - relocate_kernel_code)(%edi), %eax
    jmp *%eax

    .org relocate_kernel_code + 0x129, 0xcc
virtual_mapped:
    movl SAVED_CR4(%edi), %eax
    movl %eax, %cr4
    movl SAVED_CR3(%edi), %eax
    movl %eax, %cr3
    movl SAVED_CR0(%edi), %eax
    movl %eax, %cr0
    movl SAVED_SP(%edi), %esp
    movl %edx, %eax
    popfl
    popl %ebp
    popl %edi
    popl %esi
    popl %ebx
    ret

/* Walks the entry list from the head in ebx, exchanging every source page with its
 * destination through the swap page (whose address is at ebp + PAGE_SWAP). */
swap_pages:
    movl %ebx, %ecx
    xorl %edi, %edi
    jmp 5f
4:  movl (%ebx), %ecx
    addl $4, %ebx
5:  testb $0x1, %cl
    jz 6f
    movl %ecx, %edi
    andl $0xfffff000, %edi
    jmp 4b
6:  testb $0x2, %cl
    jz 7f
    movl %ecx, %ebx
    andl $0xfffff000, %ebx
    jmp 4b
7:  testb $0x4, %cl
    jnz 8f
    testb $0x8, %cl
    jz 4b
    andl $0xfffff000, %ecx
    pushl %ebx
    pushl %edi                         /* destination */
    pushl %ecx                         /* source */
    movl %ecx, %esi
    movl PAGE_SWAP(%ebp), %edi
    movl $1024, %ecx
    rep movsl                          /* source -> swap */
    movl 4(%esp), %esi
    movl (%esp), %edi
    movl $1024, %ecx
    rep movsl                          /* destination -> source */
    movl PAGE_SWAP(%ebp), %esi
    movl 4(%esp), %edi
    movl $1024, %ecx
    rep movsl                          /* swap -> destination */
    popl %ecx
    popl %edi
    popl %ebx
    addl $4096, %edi
    jmp 4b
8:  ret
    /* Exactly the 2048 bytes that are copied (the assembler refuses code that is longer). */
    .org relocate_kernel_code + 2048, 0xcc
relocate_kernel_code_end:
