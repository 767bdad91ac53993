#include "x86/cpu/cpu_ops.h"

namespace kern {

// The stop slot takes the IPI form: it needs no NMI handler and so cannot fail to register.
constinit const cpu_ops_table apic_cpu_ops = {
    .send_reschedule = ipi_send_reschedule,
    .send_call_single = ipi_send_call_single,
    .send_call_mask = ipi_send_call_mask,
    .stop_others = cpu_stop_others_ipi,
};
const cpu_ops_table* cpu_ops = &apic_cpu_ops;

}  // namespace kern
