// The host build's function-tracer entry stub: the same calling contract as the image's
// (x86/entry/trace_entry.S), but the tracer call site and graph jump are writable data, and the
// stub reads the call's target from them, so the patcher's rewrites are seen by real calls.
#include "trace/function/fnhook.h"
#include "trace/function_trace.h"

namespace kern {

extern "C" void fnhook_host_tracer_call(uptr ip, uptr parent_ip) {
    if (function_trace_is_paused()) return;
    s32 disp;
    __builtin_memcpy(&disp, fnhook_tracer_call_site + 1, 4);
    auto target = reinterpret_cast<fnhook_func>(uptr(fnhook_tracer_call_site) + 5 + u32(disp));
    target(ip, parent_ip, nullptr);   // the stub's direct call names no record
}

asm(R"(
    .text
    .globl entry_trace_hook, fnhook_trace_entry, fnhook_stub, graph_caller_stub
    .type entry_trace_hook, @function
entry_trace_hook:
    ret
    .type fnhook_stub, @function
fnhook_stub:
    ret
    .type graph_caller_stub, @function
graph_caller_stub:
    ret
    .type fnhook_trace_entry, @function
fnhook_trace_entry:
    pushl %eax
    pushl %ecx
    pushl %edx
    movl 12(%esp), %eax
    subl $5, %eax
    movl 4(%ebp), %edx
    pushl %edx
    pushl %eax
    call fnhook_host_tracer_call
    addl $8, %esp
    popl %edx
    popl %ecx
    popl %eax
    ret
    .data
    .globl fnhook_tracer_call_site, graph_jump_site
fnhook_tracer_call_site:
    .byte 0xe8
    .long fnhook_stub - . - 4
graph_jump_site:
    .byte 0xe9
    .long 0
    .text
)");

}  // namespace kern
