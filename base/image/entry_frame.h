#pragma once
/* Assembly only: the register frame as the entry stubs build and unwind it (the record is
 * x86/register_frame.h). Included by the .S entry files. */
#define KERNEL_DATA 0x68
#define PERCPU_DATA 0xd8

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


/* Before a frame is resumed: a frame bound for user mode first gets the work its thread's flag
 * word asks for (rescheduling, signals). Returns with interrupts off. */
.macro user_return_work
    movl %esp, %eax
    pushl %eax
    call kern_user_return
    addl $4, %esp
.endm
