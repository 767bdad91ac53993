/*
 * Runs a function on a newly allocated stack of the kernel's size, with a thread record at its
 * base, and returns once the function has. The caller describes the run in a stack_run on its own
 * stack, switches context into the trampoline, and is resumed through uc_link when that returns.
 * Under AddressSanitizer both switches are announced, so that it knows which stack is in use.
 */
#include "base/host/testing/kernel_stack.h"

#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KERN_FIBER_HOOKS 1
#else
#define KERN_FIBER_HOOKS 0
#endif

namespace kern {

namespace {

struct stack_run {
    void (*body)(void*);
    void* arg;
    ucontext_t caller;
    ucontext_t callee;
    void* stack;
    const void* caller_stack_bottom;
    size_t caller_stack_size;
};

// makecontext passes int arguments; a 32-bit pointer fits one.
void trampoline(int run_word) {
    auto* run = reinterpret_cast<stack_run*>(static_cast<uptr>(static_cast<unsigned>(run_word)));
#if KERN_FIBER_HOOKS
    // Saves the caller's stack bounds, which the announcement of the switch back needs.
    __sanitizer_finish_switch_fiber(nullptr, &run->caller_stack_bottom, &run->caller_stack_size);
#endif
    run->body(run->arg);
#if KERN_FIBER_HOOKS
    // This stack is finished: no fake-stack save, and back to the caller's stack.
    __sanitizer_start_switch_fiber(nullptr, run->caller_stack_bottom, run->caller_stack_size);
#endif
    // Returning goes to uc_link (the caller).
}

}  // namespace

void run_on_kernel_stack_raw(void (*body)(void*), void* arg, const kernel_stack_options& options) {
    static_assert(sizeof(void*) == sizeof(int), "the trampoline passes a pointer as an int");
    stack_run run{};
    run.body = body;
    run.arg = arg;
    // Aligned to its own size, so rounding any address in the stack down to that size gives the
    // record.
    run.stack = std::aligned_alloc(kernel_stack_size, kernel_stack_size);
    if (!run.stack) {
        std::fprintf(stderr, "run_on_kernel_stack: no memory for a stack\n");
        std::abort();
    }
    std::memset(run.stack, 0, kernel_stack_size);
    auto* record = static_cast<thread_record*>(run.stack);
    record->user_address_limit = options.user_address_limit;
    record->cpu_number = options.cpu_number;

    // makecontext only modifies a context that getcontext has already filled.
    if (getcontext(&run.callee) != 0) std::abort();
    // The usable stack lies above the record.
    run.callee.uc_stack.ss_sp = static_cast<char*>(run.stack) + sizeof(thread_record);
    // Shortened by the record's size so the top still ends at the allocation's end.
    run.callee.uc_stack.ss_size = kernel_stack_size - sizeof(thread_record);
    // Must be set before makecontext; with a null link the thread would exit when the trampoline
    // returns.
    run.callee.uc_link = &run.caller;
    makecontext(&run.callee, reinterpret_cast<void (*)()>(trampoline), 1,
                static_cast<int>(reinterpret_cast<uptr>(&run)));

    // Saved rather than reset to null, so a body may itself start a nested run.
    thread_record* saved = host_current_thread;
    host_current_thread = record;
#if KERN_FIBER_HOOKS
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, run.callee.uc_stack.ss_sp, run.callee.uc_stack.ss_size);
#endif
    // Comes back only after the body has finished, which keeps run and its stack alive throughout.
    if (swapcontext(&run.caller, &run.callee) != 0) std::abort();
#if KERN_FIBER_HOOKS
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    host_current_thread = saved;
    std::free(run.stack);
}

}  // namespace kern
