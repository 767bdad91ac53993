// The do-nothing local-APIC driver: the one in use while no APIC is mapped (before start-up
// found one, or on a machine without one). Its register accesses do nothing; when the
// machine does have a usable APIC that is a mistake, said once per direction.
#include "base/log.h"
#include "core/log/warn.h"
#include "x86/interrupts/apic.h"

namespace kern {

namespace {

bool apic_expected() { return (boot_cpu_feature_edx & cpu_feature_apic) && !apic_disabled_by_option; }

u32 noop_read(u32 offset) {
    KERN_WARN_ONCE_IF_FMT(apic_expected(), "local APIC read of %#x through the do-nothing driver\n", offset);
    return 0;
}
void noop_write(u32 offset, u32) {
    KERN_WARN_ONCE_IF_FMT(apic_expected(), "local APIC write of %#x through the do-nothing driver\n", offset);
}
cpu_bits noop_targets() { return 1u; }  // CPU 0
cpu_bits noop_domain(int cpu) { return 1u << cpu; }
u32 noop_id(u32) { return 0; }
u32 noop_destination(cpu_bits, cpu_bits) { return 0; }
void noop_send_mask(cpu_bits, u32) {}
void noop_send(u32) {}
u64 noop_command_read() { return 0; }
void noop_command_write(u32, u32) {}
void noop_wait() {}
u32 noop_wait_bounded() { return 0; }

}  // namespace

const apic_driver_ops apic_driver_noop = {
    .name = "noop",
    .delivery_mode = 0,
    .destination_mode = 0,
    .default_targets = noop_targets,
    .logical_icr_bits = 0,
    .vector_domain = noop_domain,
    .id_from_register = noop_id,
    .mask_to_destination = noop_destination,
    .ipi_to_mask = noop_send_mask,
    .ipi_to_mask_but_self = noop_send_mask,
    .ipi_to_all_but_self = noop_send,
    .ipi_to_all = noop_send,
    .ipi_to_self = noop_send,
    .read_register = noop_read,
    .write_register = noop_write,
    .command_read = noop_command_read,
    .command_write = noop_command_write,
    .command_wait_idle = noop_wait,
    .command_wait_idle_bounded = noop_wait_bounded,
};

}  // namespace kern
