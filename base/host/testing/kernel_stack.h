#pragma once
// Test support: runs a test body on an 8 KB-aligned kernel stack of its own, with a fresh
// thread_record at the stack's base, so code that finds its record by masking the stack
// pointer, or through current_thread(), sees a real one. The body must fit in the 8 KB.
#include <utility>

#include "x86/task/thread.h"

namespace kern {

// The record the body starts with: zero but for these.
struct kernel_stack_options {
    u32 user_address_limit = 0xbfffffff;
    u32 cpu_number = 0;
};

void run_on_kernel_stack_raw(void (*body)(void*), void* arg, const kernel_stack_options& options);

template <typename F>
void run_on_kernel_stack(F&& fn, const kernel_stack_options& options = {}) {
    run_on_kernel_stack_raw([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
                            const_cast<void*>(static_cast<const void*>(&fn)), options);
}

}  // namespace kern
