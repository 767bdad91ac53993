#pragma once
/* Assembly only: the register frame as the entry stubs build and unwind it (the record is
 * x86/entry/register_frame.h). Included by the .S entry files. */
#define KERNEL_DATA 0x68
#define PERCPU_DATA 0xd8
#define FRAME_GS 0x28
#define FRAME_CS 0x34
#define FRAME_FLAGS 0x38
#define FRAME_SS 0x40
#define USER_DATA_SELECTOR 0x7b
#define ESPFIX_SS 0xe0
#define EFLAGS_VM 0x20000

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

/* The whole frame above orig_ax (already pushed): gs (16 bits of it) and the rest, then the
 * kernel's segments; esp points at the frame. */
.macro save_frame
    pushl %gs
    save_frame_below_gs
    movzwl 0x28(%esp), %eax
    movl %eax, 0x28(%esp)
    load_kernel_segments
.endm

/* The kernel's data and per-CPU segments (eax is scratch). */
.macro load_kernel_segments
    movl $KERNEL_DATA, %eax
    movl %eax, %ds
    movl %eax, %es
    movl $PERCPU_DATA, %eax
    movl %eax, %fs
.endm

/* A fix-up: a fault at \from resumes at \to. */
.macro entry_extable from, to
    .pushsection exception_table, "a"
    .balign 4
    .long \from, \to
    .popsection
.endm

/* Everything save_frame_below_gs and the gs push saved, and the orig_ax slot. A selector that
 * no longer names a usable segment (its local-table or TLS entry was cleared, or a restored
 * context named one) faults in the pop: the fix-up replaces it by the null selector and pops
 * again, so the program resumes with that register null rather than the kernel stopping.
 *
 * A frame bound for the kernel keeps gs as it is: the kernel never loads gs but at a task
 * switch, which puts each task's back, so the register already holds the frame's value, and it
 * may name a segment that went away after it was loaded. Popping it again would fault, and so
 * would the return of that fault, without end. \from_user 1 skips the test (and keeps the
 * flags untouched) where only a user frame can come. */
.macro restore_frame from_user=0
    popl %ebx
    popl %ecx
    popl %edx
    popl %esi
    popl %edi
    popl %ebp
    popl %eax
.Lpop_ds\@: popl %ds
.Lpop_es\@: popl %es
.Lpop_fs\@: popl %fs
    .if \from_user == 0
    testl $3, (FRAME_CS - FRAME_GS)(%esp)
    jnz .Lpop_gs\@
    testl $EFLAGS_VM, (FRAME_FLAGS - FRAME_GS)(%esp)
    jnz .Lpop_gs\@
    leal 8(%esp), %esp
    jmp .Lrestored\@
    .endif
.Lpop_gs\@: popl %gs
    leal 4(%esp), %esp                  /* lea: the fast exit hands the flags on as they are */
.Lrestored\@:
    .pushsection .text.entry_fixup, "ax"
.Lnull_ds\@: movl $0, (%esp)
    jmp .Lpop_ds\@
.Lnull_es\@: movl $0, (%esp)
    jmp .Lpop_es\@
.Lnull_fs\@: movl $0, (%esp)
    jmp .Lpop_fs\@
.Lnull_gs\@: movl $0, (%esp)
    jmp .Lpop_gs\@
    .popsection
    entry_extable .Lpop_ds\@, .Lnull_ds\@
    entry_extable .Lpop_es\@, .Lnull_es\@
    entry_extable .Lpop_fs\@, .Lnull_fs\@
    entry_extable .Lpop_gs\@, .Lnull_gs\@
.endm

/* restore_frame and the interrupt return. An iret the frame's code or stack segment makes
 * fault goes to kern_iret_fault_entry, which saves the frame again and signals the task.
 *
 * A user frame whose stack segment is not the ordinary one may name a 16-bit segment, to which
 * iret restores only the low half of esp: kern_espfix_prepare then gives the stack pointer to
 * resume from on this CPU's espfix segment, where the upper half is the program's own. */
.macro resume_frame
    testl $3, FRAME_CS(%esp)
    jz .Lflat\@
    testl $EFLAGS_VM, FRAME_FLAGS(%esp)
    jnz .Lflat\@
    cmpw $USER_DATA_SELECTOR, FRAME_SS(%esp)
    je .Lflat\@
    movl %esp, %eax
    pushl %eax
    call kern_espfix_prepare
    addl $4, %esp
    testl %eax, %eax
    jz .Lflat\@
    movl $ESPFIX_SS, %edx
    movl %edx, %ss
    movl %eax, %esp                     /* in the shadow of the ss load */
.Lflat\@:
    restore_frame
.Liret\@: iret
    entry_extable .Liret\@, kern_iret_fault_entry
.endm

/* An exception taken on the espfix segment (a fault in the pops or the iret, an NMI): back to
 * the flat stack at the same place, before anything uses esp as an address. Needs the per-CPU
 * segment in fs; eax is scratch. */
.macro espfix_leave
    movl %ss, %eax
    cmpw $ESPFIX_SS, %ax
    jne .Lflat_stack\@
    movl %fs:kern_espfix_base, %eax
    addl %esp, %eax
    pushl $KERNEL_DATA
    popl %ss
    movl %eax, %esp                     /* in the shadow of the ss load */
.Lflat_stack\@:
.endm

/* Before a frame is resumed: a frame bound for user mode first gets the work its thread's flag
 * word asks for (rescheduling, signals). Returns with interrupts off, the stack at the frame to
 * resume (the caller's, when the work ended a virtual-8086 episode). */
.macro user_return_work
    movl %esp, %eax
    pushl %eax
    call kern_user_return
    movl %eax, %esp
.endm
