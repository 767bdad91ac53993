#pragma once
// What every system-vector handler that counts as a hard interrupt does around its body:
// record the interrupted frame for this CPU, enter/leave hard-interrupt context and end the
// CPU's idleness.
#include "core/kernel/soft_interrupt.h"
#include "x86/cpu/idle.h"
#include "x86/entry/irq_stack.h"

namespace kern {

class system_vector_context {
public:
    explicit system_vector_context(register_frame* f) : old_(this_cpu(irq_register_frame)) {
        this_cpu(irq_register_frame) = f;
        interrupt_enter();
        idle_exit_on_irq();
    }
    ~system_vector_context() {
        interrupt_exit();
        this_cpu(irq_register_frame) = old_;
    }
    system_vector_context(const system_vector_context&) = delete;
    system_vector_context& operator=(const system_vector_context&) = delete;

private:
    register_frame* old_;
};

}  // namespace kern
