/* The return probes' trampoline: a probed function returns here instead of to its caller.
 * It builds a register frame (flags, cs and ip where a kernel trap would put them), hands it
 * to probe_return_dispatch, which gives back the caller's address, and returns there with
 * every general register as the function left it.
 *
 *   frame: bx cx dx si di bp ax ds es fs gs orig_ax ip cs flags | sp (the caller's stack)
 */
    .section .text.probe, "ax"
    .code32

    .globl probe_return_trampoline
    .type probe_return_trampoline, @function
    .p2align 4
probe_return_trampoline:
    pushfl
    pushl %cs
    pushl $probe_return_trampoline
    pushl $-1
    pushl %gs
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
    movl %esp, %eax
    call probe_return_dispatch
    /* The flags word becomes the return slot: nothing expects flags kept across a return. */
    movl %eax, 0x38(%esp)
    popl %ebx
    popl %ecx
    popl %edx
    popl %esi
    popl %edi
    popl %ebp
    popl %eax
    addl $(0x38 - 0x1c), %esp
    ret
    .size probe_return_trampoline, . - probe_return_trampoline
