#pragma once
// Which interrupt number each vector of this CPU delivers, and the handlers of system vectors
// that bypass the interrupt lines.
#include "base/percpu.h"
#include "x86/entry/register_frame.h"

namespace kern {

constexpr u32 irq_vector_count = 256;
constexpr u32 legacy_irq_vector_base = 0x30;  // the 8259 pair's lines 0..15
constexpr s32 vector_unused = -1;

struct irq_vector_map {
    s32 irq[irq_vector_count];
};
extern KERN_PERCPU(irq_vector_map, vector_to_irq_map);

using system_vector_fn = void (*)(register_frame* frame);
// A handler for a vector that is not an interrupt line (inter-processor and local timer
// vectors); null removes it.
void system_vector_set(u32 vector, system_vector_fn fn);
system_vector_fn system_vector_of(u32 vector);

// The interrupt entry: vector to number, the line's dispatch, soft interrupts at exit.
void irq_entry_handle(u32 vector, register_frame* frame);

}  // namespace kern
