// The vector map and the interrupt entry's dispatch.
#include "x86/interrupts/irq_vectors.h"

#include "base/hw.h"
#include "core/kernel/soft_interrupt.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"

namespace kern {

namespace {

constexpr irq_vector_map legacy_map() {
    irq_vector_map m = {};
    for (u32 v = 0; v < irq_vector_count; v++) m.irq[v] = vector_unused;
    for (u32 i = 0; i < 16; i++) m.irq[legacy_irq_vector_base + i] = s32(i);
    return m;
}

system_vector_fn system_vectors[irq_vector_count];

}  // namespace

// The template starts with the legacy lines mapped; each CPU's copy is made from it.
constinit KERN_PERCPU(irq_vector_map, vector_to_irq_map) = legacy_map();

void system_vector_set(u32 vector, system_vector_fn fn) {
    if (vector < irq_vector_count) __atomic_store_n(&system_vectors[vector], fn, __ATOMIC_RELEASE);
}
system_vector_fn system_vector_of(u32 vector) {
    return vector < irq_vector_count ? __atomic_load_n(&system_vectors[vector], __ATOMIC_ACQUIRE) : nullptr;
}

// In the interrupt-entry text: the graph listing shows what runs below it as an interrupt.
__attribute__((section(".text.irqentry"))) void irq_entry_handle(u32 vector, register_frame* frame) {
    vector &= 0xff;
    register_frame* old = this_cpu(irq_register_frame);
    this_cpu(irq_register_frame) = frame;
    if (system_vector_fn fn = system_vector_of(vector)) {
        fn(frame);  // does its own entry and exit bookkeeping
    } else {
        interrupt_enter();
        s32 irq = this_cpu(vector_to_irq_map).irq[vector];
        if (irq < 0 || !irq_dispatch_on_irq_stack(u32(irq), frame)) {
            // No line behind the vector, or a line without a descriptor.
            __atomic_fetch_add(&irq_error_count, 1, __ATOMIC_RELAXED);
            unexpected_irq_ack(vector);
        }
        interrupt_exit();
    }
    this_cpu(irq_register_frame) = old;
}

}  // namespace kern
