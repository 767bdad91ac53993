// The IRQ-work self-interrupt: work queued from NMI or hard-interrupt context runs soon on
// the same CPU, from vector 0xf6.
#include "irq_time/irq_work.h"
#include "x86/apic.h"
#include "x86/i8259.h"
#include "x86/irq_stat.h"
#include "x86/system_vector.h"

namespace kern {

void irq_work_self_ipi_raise() {
    // Without a local APIC nothing is raised: the next tick runs the queue.
    if (!(boot_cpu_feature_edx & cpu_feature_apic) || !apic_phys_base_mapped) return;
    apic_ops_ptr->ipi_to_self(irq_work_vector);
    apic_ops_ptr->command_wait_idle();
}

void irq_work_interrupt_handler(register_frame* frame) {
    system_vector_context ctx(frame);
    apic_eoi();
    this_cpu(irq_stat).irq_work_irqs++;
    nmi_callback_run();
}

}  // namespace kern
