// The interrupt gates of vectors 32..255, and the C side of their common stub.
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/init_calls.h"
#include "base/sched_api.h"
#include "x86/irq_stack.h"
#include "x86/irq_vectors.h"

namespace kern {

extern "C" char irq_entry_stubs[];

namespace {

constexpr u32 stub_stride = 16;

u64 interrupt_gate(u32 handler) {
    return (handler & 0xffff) | (u32(kernel_code_selector) << 16) |
           (u64((handler & 0xffff0000) | 0x8e00) << 32);
}

// Points every interrupt vector at its stub in the table start-up loaded, and gives the boot
// CPU its interrupt stacks.
int irq_entry_setup() {
    descriptor_pointer idtr;
    idt_store(idtr);
    auto* idt = reinterpret_cast<u64*>(uptr(idtr.base));
    u32 flags = irq_save();
    for (u32 v = 32; v < irq_vector_count; v++)
        idt[v] = interrupt_gate(u32(uptr(irq_entry_stubs)) + stub_stride * (v - 32));
    irq_restore(flags);
    irq_stacks_setup(0);
    return 0;
}
KERN_INIT_CALL(irq_entry_setup);

}  // namespace

extern "C" KERN_ASMLINKAGE void irq_entry_dispatch(register_frame* frame) {
    irq_entry_handle(~frame->orig_ax, frame);
    resched_on_interrupt_return(frame->flags);
}

}  // namespace kern
