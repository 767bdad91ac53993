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
#include "base/image/entry_frame.h"

    .text
    .code32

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
    espfix_leave
    movl %esp, %eax
    pushl %edx
    pushl %eax
    call exception_dispatch
    addl $8, %esp
    user_return_work
    resume_frame                        /* orig_ax: the error code's slot */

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
    save_frame
    movl %esp, %eax
    pushl %eax
    call irq_entry_dispatch
    addl $4, %esp
    user_return_work
    resume_frame                        /* orig_ax: ~vector */

    .section .rodata
    .balign 4
    .globl exception_stub_table
exception_stub_table:
.irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long exception_stub_\v
.endr
