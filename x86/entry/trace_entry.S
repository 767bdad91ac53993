/* The function tracer's entry stub. A traced site calls fnhook_trace_entry; the stub hands
 * (function, caller, no record) to the current tracer function through a call that the tracer
 * rewrites, then goes through a jump that is either +0 (on to the return) or +1 (the graph caller).
 * Layout fixed for the patcher: tracer call site, graph jump, one-byte return, graph caller.
 * A site in its compiled form calls entry_trace_hook, which only returns.
 */
    .text
    .code32

    .globl entry_trace_hook, mcount
    .type entry_trace_hook, @function
entry_trace_hook:
mcount:
    ret

    .globl fnhook_trace_entry, fnhook_tracer_call_site, graph_jump_site, fnhook_stub, graph_caller_stub
    .type fnhook_trace_entry, @function
    .p2align 4
fnhook_trace_entry:
    /* Paused (counted) or stopped for good: nothing is called. */
    cmpl $0, _ZN4kern21function_trace_pausedE
    jne 1f
    cmpl $0, _ZN4kern22function_trace_stoppedE
    jne 1f
    pushl %eax
    pushl %ecx
    pushl %edx
    /* The site is 5 bytes before our return address; the traced function has set up its
     * frame, so its caller's return address is above its saved frame pointer. */
    movl 12(%esp), %eax
    subl $5, %eax
    movl 4(%ebp), %edx
    /* The third argument, the record the call came through, is null on this direct call. */
    xorl %ecx, %ecx
fnhook_tracer_call_site:
    call fnhook_stub
    popl %edx
    popl %ecx
    popl %eax
graph_jump_site:
    .byte 0xe9
    .long 0
fnhook_stub:
    ret
/* The traced function's frame is set up: its return address is at 4(%ebp), and the frame
 * pointer it will have restored when it returns is the one saved at (%ebp). */
graph_caller_stub:
    pushl %eax
    pushl %ecx
    pushl %edx
    pushl (%ebp)
    movl 16(%esp), %eax
    subl $5, %eax
    pushl %eax
    leal 4(%ebp), %eax
    pushl %eax
    call graph_return_hook
    addl $12, %esp
    popl %edx
    popl %ecx
    popl %eax
1:  ret
    .size fnhook_trace_entry, . - fnhook_trace_entry

/* A hooked function returns here: its return values are kept, the pop checks the frame
 * pointer against the one pushed at entry and gives the address to go on at. */
    .globl graph_return_trampoline
    .type graph_return_trampoline, @function
    .p2align 4
graph_return_trampoline:
    pushl %eax
    pushl %edx
    pushl %ebp
    call graph_return_pop
    addl $4, %esp
    movl %eax, %ecx
    popl %edx
    popl %eax
    jmp *%ecx
    .size graph_return_trampoline, . - graph_return_trampoline
