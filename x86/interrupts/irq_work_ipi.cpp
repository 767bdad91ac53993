// The IRQ-work self-interrupt: work queued from NMI or hard-interrupt context runs soon on
// the same CPU, from vector 0xf6.
#include "irq_time/irq/irq_work.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/i8259.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/system_vector.h"

namespace kern {

// Set once this CPU's local APIC can take the self-interrupt.
KERN_PERCPU(u8, irq_work_apic_ready);

void irq_work_self_ipi_raise() {
    // Without a local APIC nothing is raised: the next tick runs the queue.
    if (!__atomic_load_n(&this_cpu(irq_work_apic_ready), __ATOMIC_SEQ_CST)) return;
    apic_ops_ptr->ipi_to_self(irq_work_vector);
    apic_ops_ptr->command_wait_idle();
}

// An item queued before this point raised nothing and, while it waits, keeps every later one
// from raising (only a push onto an empty list raises): raise for them now. The flag goes
// first, so an item pushed meanwhile is raised by one side or the other.
void irq_work_apic_up() {
    if (!(boot_cpu_feature_edx & cpu_feature_apic)) return;
    __atomic_store_n(&this_cpu(irq_work_apic_ready), u8(1), __ATOMIC_SEQ_CST);
    nmi_callback_raise_pending();
}

void irq_work_interrupt_handler(register_frame* frame) {
    system_vector_context ctx(frame);
    apic_eoi();
    this_cpu(irq_stat).irq_work_irqs++;
    nmi_callback_run();
}

}  // namespace kern
