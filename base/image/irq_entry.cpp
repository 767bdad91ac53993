// The interrupt gates of vectors 32..255 (0x80 the system-call gate), and the C side of their
// common stub.
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/init_calls.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "x86/entry/irq_stack.h"
#include "x86/interrupts/irq_vectors.h"

namespace kern {

extern "C" char irq_entry_stubs[];
extern "C" char syscall_int80_entry[];

namespace {

constexpr u32 stub_stride = 16;

constexpr u32 syscall_vector = 0x80;

// dpl 3: a gate user mode may raise with int.
u64 interrupt_gate(u32 handler, u32 dpl = 0) {
    return (handler & 0xffff) | (u32(kernel_code_selector) << 16) |
           (u64((handler & 0xffff0000) | 0x8e00 | dpl << 13) << 32);
}

// Points every interrupt vector at its stub in the table start-up loaded, the system-call
// vector at its entry, and gives the boot CPU its interrupt stacks.
int irq_entry_setup() {
    descriptor_pointer idtr;
    idt_store(idtr);
    auto* idt = reinterpret_cast<u64*>(uptr(idtr.base));
    u32 flags = irq_save();
    for (u32 v = 32; v < irq_vector_count; v++)
        idt[v] = interrupt_gate(u32(uptr(irq_entry_stubs)) + stub_stride * (v - 32));
    idt[syscall_vector] = interrupt_gate(u32(uptr(syscall_int80_entry)), 3);
    irq_restore(flags);
    irq_stacks_setup(0);
    return 0;
}
KERN_INIT_CALL(irq_entry_setup);

}  // namespace

namespace {
bool count_change_reported;
}  // namespace

// Every handler gives back the preemption units it took: one that did not is named once and
// its units are dropped, so the interrupted code is not left unpreemptible.
extern "C" KERN_ASMLINKAGE void irq_entry_dispatch(register_frame* frame) {
    // The gate cleared the interrupt flag; the resume sets it again.
    if (frame->flags & eflags_if) irqs_off_hook();
    u32 vector = ~frame->orig_ax & 0xff;
    s32 count = preempt_count();
    irq_entry_handle(vector, frame);
    if (kern_unlikely(preempt_count() != count)) {
        if (!count_change_reported) {
            count_change_reported = true;
            log_printf(KERN_ERR "interrupt vector %#x changed the preemption count from %#x to %#x\n", vector,
                       u32(count), u32(preempt_count()));
        }
        current_thread()->nesting_count = count;
    }
    resched_on_interrupt_return(frame->flags);
}

}  // namespace kern
