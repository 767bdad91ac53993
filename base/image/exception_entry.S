/* Entry stubs for the 32 exception vectors and the 224 interrupt vectors. Each leaves a
 * register frame (17 words, the last two only for entries from user mode) and calls
 * exception_dispatch(frame, vector) or irq_entry_dispatch(frame); the dispatcher may change
 * the frame (a fix-up moves ip) before the return.
 *
 *   exception stub: [error code or 0] [vector]     hardware: ip cs flags (sp ss)
 *   common:  bx cx dx si di bp ax ds es fs [vector -> gs] [error -> orig_ax] ip cs flags
 *
 *   interrupt stub: [~vector -> orig_ax], then gs and the rest as above
 */
#define KERNEL_DATA 0x68
#define PERCPU_DATA 0xd8

    .text
    .code32

/* The frame below gs: fs es ds ax bp di si dx cx bx, in the order the frame record has them.
 * A pushed selector may carry junk in its upper half: keep 16 bits of ds, es and fs. */
.macro save_frame_below_gs
    pushl %fs
    pushl %es
    pushl %ds
    pushl %eax
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %edx
    pushl %ecx
    pushl %ebx
    cld
    movzwl 0x1c(%esp), %eax
    movl %eax, 0x1c(%esp)
    movzwl 0x20(%esp), %eax
    movl %eax, 0x20(%esp)
    movzwl 0x24(%esp), %eax
    movl %eax, 0x24(%esp)
.endm

/* The kernel's data and per-CPU segments (eax is scratch). */
.macro load_kernel_segments
    movl $KERNEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl $PERCPU_DATA, %eax
    movl %eax, %fs
.endm

/* Everything save_frame_below_gs and the gs push saved, and the orig_ax slot. */
.macro restore_frame
    popl %ebx
    popl %ecx
    popl %edx
    popl %esi
    popl %edi
    popl %ebp
    popl %eax
    popl %ds
    popl %es
    popl %fs
    popl %gs
    addl $4, %esp
.endm

.macro exception_stub vector, has_error
    .balign 16
exception_stub_\vector:
    .if \has_error == 0
    pushl $0
    .endif
    pushl $\vector
    jmp exception_common
.endm

.irp v, 0,1,2,3,4,5,6,7,9,15,16,18,19,20,22,23,24,25,26,27,28,31
    exception_stub \v, 0
.endr
.irp v, 8,10,11,12,13,14,17,21,29,30
    exception_stub \v, 1
.endr

exception_common:
    save_frame_below_gs
    movl 0x28(%esp), %edx               /* vector */
    movl %gs, %eax
    movl %eax, 0x28(%esp)
    load_kernel_segments
    movl %esp, %eax
    pushl %edx
    pushl %eax
    call exception_dispatch
    addl $8, %esp
    restore_frame                       /* orig_ax: the error code's slot */
    iret

/* Vectors without a handler yet (device and system interrupts): ignored. */
    .balign 16
    .globl exception_ignore_stub
exception_ignore_stub:
    iret

/* Interrupt vectors 32..255: stub n sits at irq_entry_stubs + 16 * (n - 32). */
    .balign 16
    .globl irq_entry_stubs
irq_entry_stubs:
.set vec, 32
.rept 224
    .balign 16
    pushl $(~vec)
    jmp irq_common
.set vec, vec + 1
.endr

irq_common:
    pushl %gs
    save_frame_below_gs
    movzwl 0x28(%esp), %eax
    movl %eax, 0x28(%esp)
    load_kernel_segments
    movl %esp, %eax
    pushl %eax
    call irq_entry_dispatch
    addl $4, %esp
    restore_frame                       /* orig_ax: ~vector */
    iret

    .section .rodata
    .balign 4
    .globl exception_stub_table
exception_stub_table:
.irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long exception_stub_\v
.endr
