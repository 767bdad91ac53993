/* System-call entries and the return to user mode.
 *
 * int 0x80 (a gate of privilege 3): the hardware pushed ip cs flags (sp ss); the stub adds the
 * call number as orig_ax and the frame below it, exactly as the interrupt stubs do.
 *
 * SYSENTER: the processor arrives on this CPU's small stack at the end of its task-state
 * segment (TSS + 0x2180), with interrupts off and no user state saved. The shared object's
 * entry routine pushed ecx, edx and ebp and put its stack pointer in ebp:
 *
 *     user sp = ebp -> [ebp (the sixth argument)] [edx] [ecx] [return address]
 *
 * The stub moves to the task's kernel stack (TSS sp0), builds the frame the hardware would have
 * pushed for an interrupt (ss 0x7b, sp = ebp, flags with interrupts on, cs 0x73, ip = the
 * thread's sysenter_return_ip) and the rest as for int 0x80. SYSEXIT takes ip from edx and sp
 * from ecx; the shared object's return point pops ebp, edx and ecx again.
 */
#include "base/image/entry_frame.h"

#define USER_CODE 0x73
#define USER_DATA 0x7b
#define TSS_SMALL_STACK_TOP 0x2180
#define TSS_SP0 4
#define THREAD_STACK_MASK 0x1fff
#define THREAD_SYSENTER_RETURN_IP 56
#define FRAME_IP 0x30
#define FLAGS_IF 0x200
#define FRAME_WORDS 17
#define THREAD_USER_FRAME 0x1fb4

    .text
    .code32

    .balign 16
    .globl syscall_int80_entry
    .type syscall_int80_entry, @function
syscall_int80_entry:
    pushl %eax                          /* orig_ax: the call number */
    save_frame
    sti
    movl %esp, %eax
    pushl %eax
    call kern_syscall_int80             /* returns with interrupts off */
    movl %eax, %esp                     /* the frame to resume */
user_iret_exit:
    resume_frame
    .size syscall_int80_entry, . - syscall_int80_entry

    .balign 16
    .globl syscall_sysenter_entry
    .type syscall_sysenter_entry, @function
syscall_sysenter_entry:
    movl (TSS_SP0 - TSS_SMALL_STACK_TOP)(%esp), %esp
    pushl $USER_DATA                    /* ss */
    pushl %ebp                          /* sp */
    pushfl
    orl $FLAGS_IF, (%esp)
    pushl $USER_CODE                    /* cs */
    pushl $0                            /* ip, below */
    pushl %eax                          /* orig_ax */
    save_frame
    movl %esp, %eax
    andl $~THREAD_STACK_MASK, %eax
    movl THREAD_SYSENTER_RETURN_IP(%eax), %eax
    movl %eax, FRAME_IP(%esp)
    sti
    movl %esp, %eax
    pushl %eax
    call kern_syscall_sysenter          /* interrupts off; nonzero: the fast exit */
    addl $4, %esp
    testl %eax, %eax
    jz user_iret_exit
    /* The flags without the interrupt flag now, which sti sets just before the exit: its
     * one-instruction delay keeps interrupts out until SYSEXIT is done. */
    movl FRAME_FLAGS(%esp), %eax
    andl $~FLAGS_IF, %eax
    pushl %eax
    popfl
    restore_frame 1
    movl (%esp), %edx                   /* ip */
    movl 12(%esp), %ecx                 /* sp */
    sti
    sysexit
    .size syscall_sysenter_entry, . - syscall_sysenter_entry

/* An iret that faulted (its frame's code or stack selector is unusable): the processor's fault
 * frame is gone and the user frame it was resuming lies at the stack pointer, its segment
 * registers already loaded. Saved again, it gets the signal, then the return work. */
    .balign 16
    .globl kern_iret_fault_entry
    .type kern_iret_fault_entry, @function
kern_iret_fault_entry:
    pushl $-1                           /* orig_ax: no system call to restart */
    save_frame
    movl %esp, %eax
    pushl %eax
    call kern_iret_fault
    movl %eax, %esp
    jmp user_iret_exit
    .size kern_iret_fault_entry, . - kern_iret_fault_entry

/* kern_user_mode_start(frame in eax): the frame is copied to the top of this thread's stack,
 * where every later entry from user mode saves its own, and resumed from there after the
 * return work. The copy may overlap the source (the caller's locals lie near the top): it runs
 * backwards when the target lies above, and touches no stack of its own. */
    .balign 16
    .globl kern_user_mode_start
    .type kern_user_mode_start, @function
kern_user_mode_start:
    cli
    movl %esp, %edi
    andl $~THREAD_STACK_MASK, %edi
    addl $THREAD_USER_FRAME, %edi
    movl %eax, %esi
    movl $FRAME_WORDS, %ecx
    cmpl %esi, %edi
    jbe 1f
    leal (4 * FRAME_WORDS - 4)(%esi), %esi
    leal (4 * FRAME_WORDS - 4)(%edi), %edi
    std
    rep movsl
    cld
    leal 4(%edi), %esp
    jmp 2f
1:  rep movsl
    leal -(4 * FRAME_WORDS)(%edi), %esp
2:  jmp kern_frame_resume
    .size kern_user_mode_start, . - kern_user_mode_start

/* vm86_episode_start(kernel block in eax): the episode's frame is the start of the block, on
 * this thread's stack; resumed from there (after the return work, which may leave at once). */
    .balign 16
    .globl vm86_episode_start
    .type vm86_episode_start, @function
vm86_episode_start:
    movl %eax, %esp
    xorl %eax, %eax
    movl %eax, %gs
    jmp kern_frame_resume
    .size vm86_episode_start, . - vm86_episode_start

/* Resumes the frame at the stack pointer: the return work first when it is bound for user
 * mode (a new task's first return, a program's first entry). */
    .balign 16
    .globl kern_frame_resume
    .type kern_frame_resume, @function
kern_frame_resume:
    user_return_work
    resume_frame
    .size kern_frame_resume, . - kern_frame_resume
