// Inter-processor interrupts: the interrupt command register, the send forms of the two
// drivers, the senders the scheduler and the cross-CPU calls use, stopping the other CPUs,
// the all-CPU backtrace and the handlers of the IPI vectors.
#include "base/delay.h"
#include "base/hw.h"
#include "base/log.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/warn.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/system_vector.h"
#include "x86/interrupts/nmi.h"

namespace kern {

// Sends interrupts by writing the interrupt command register (ICR), and handles them on the
// receiving side. Senders pick a target set and call through apic_ops_ptr; the driver's form turns
// CPU numbers into physical ids, a logical bit mask or a shorthand, waits for the ICR and writes
// it with interrupts off. Stopping and backtraces add a handshake through shared words: the target
// clears its bit in the online or backtrace mask, and the sender polls that mask. NMI requests use
// the pseudo vector nmi_vector, which the send forms translate into NMI delivery mode.
s32 cpu_stop_initiator = -1;
u32 backtrace_busy;
cpu_bits backtrace_cpu_mask;
void (*call_function_queue_run)();
void (*call_function_single_queue_run)();

volatile u32* apic_mmio_window;

namespace {

// Offsets are in bytes but the window is an array of 32-bit words, so the ICR at 0x300 is element
// 0xc0.
u32 native_read(u32 offset) { return apic_mmio_window[offset / 4]; }
void native_write(u32 offset, u32 value) { apic_mmio_window[offset / 4] = value; }

// The id is in the top byte: 0x12000000 reads as 0x12 with version 0x14, but as 2 with version
// 0x10, where only four bits count.
u32 id_from_register_default(u32 value) {
    u32 version = apic_read(apic_reg_version) & 0xff;
    return version > 0x13 ? value >> 24 : (value >> 24) & 0x0f;
}

cpu_bits targets_online() { return cpu_online_mask(); }
cpu_bits domain_single(int cpu) { return 1u << cpu; }
cpu_bits domain_all(int) { return 0xff; }

// One physical id can name just one CPU, so the lowest-numbered online CPU in both masks is
// chosen. The empty case is handled first, because __builtin_ctz(0) is undefined.
u32 destination_physical(cpu_bits a, cpu_bits b) {
    cpu_bits m = a & b & cpu_online_mask();
    if (!m) return 0xff;
    return per_cpu(apic_physical_id, __builtin_ctz(m));
}
// In flat mode the CPU mask is itself the destination, since apic_flat_logical_init gives each CPU
// the bit of its number. Masks 0x0e and 0x06 with 0x0f online give 0x06; an empty intersection
// gives 0.
u32 destination_flat(cpu_bits a, cpu_bits b) { return (a & b & cpu_online_mask()) & 0xff; }

void ipi_flat_mask_but_self(cpu_bits mask, u32 vector) {
    cpu_bits m = mask & ~(1u << this_cpu_id());
    // Removing the sender can leave nothing, which is normal here, while ipi_flat_mask would warn
    // about an empty mask.
    if (m) ipi_flat_mask(m, vector);
}

cpu_bits online_count() { return u32(__builtin_popcount(cpu_online_mask())); }

// Waits for the ICR before a send: bounded for an NMI (a stuck CPU must not hang the sender).
void icr_ready(u32 vector) {
    if (vector == nmi_vector) apic_ops_ptr->command_wait_idle_bounded();
    else apic_ops_ptr->command_wait_idle();
}

void send_sequence(cpu_bits mask, u32 vector, bool skip_self, bool logical) {
    // Interrupts stay off over the whole loop. A handler that sent its own IPI between the two ICR
    // writes would replace the destination, and this command would go to the wrong CPU.
    irq_guard g;
    int self = this_cpu_id();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(mask & (1u << cpu)) || (skip_self && cpu == self)) continue;
        icr_ready(vector);
        u32 dest = logical ? per_cpu(apic_logical_id, cpu) : per_cpu(apic_physical_id, cpu);
        u32 bits = logical ? apic_ops_ptr->logical_icr_bits : 0;
        // For an NMI the delivery mode 0x400 replaces the vector, as 2 is not a legal vector for a
        // fixed interrupt.
        apic_icr_write((vector == nmi_vector ? apic_icr_nmi : vector) | bits, dest);
    }
}

}  // namespace

const apic_driver_ops apic_driver_physical = {
    .name = "physical",
    .delivery_mode = 0,
    .destination_mode = 0,
    .default_targets = targets_online,
    .logical_icr_bits = 0,
    .vector_domain = domain_single,
    .id_from_register = id_from_register_default,
    .mask_to_destination = destination_physical,
    .ipi_to_mask = ipi_mask_sequence_physical,
    .ipi_to_mask_but_self = ipi_mask_but_self_sequence_physical,
    .ipi_to_all_but_self = ipi_all_but_self_shorthand,
    .ipi_to_all = ipi_all_shorthand,
    .ipi_to_self = ipi_self_shorthand,
    .read_register = native_read,
    .write_register = native_write,
    .command_read = apic_icr_read,
    .command_write = apic_icr_write,
    .command_wait_idle = apic_icr_wait_idle,
    .command_wait_idle_bounded = apic_icr_wait_idle_bounded,
};

// Usable with at most eight CPUs, since the logical destination is one byte with a bit per CPU. A
// CPU must have run apic_flat_logical_init before these sends can reach it.
const apic_driver_ops apic_driver_flat = {
    .name = "flat",
    .delivery_mode = 1,
    .destination_mode = 1,
    .default_targets = targets_online,
    .logical_icr_bits = apic_logical_bit,
    .vector_domain = domain_all,
    .id_from_register = id_from_register_default,
    .mask_to_destination = destination_flat,
    .ipi_to_mask = ipi_flat_mask,
    .ipi_to_mask_but_self = ipi_flat_mask_but_self,
    .ipi_to_all_but_self = ipi_all_but_self_shorthand,
    .ipi_to_all = ipi_all_shorthand,
    .ipi_to_self = ipi_self_shorthand,
    .read_register = native_read,
    .write_register = native_write,
    .command_read = apic_icr_read,
    .command_write = apic_icr_write,
    .command_wait_idle = apic_icr_wait_idle,
    .command_wait_idle_bounded = apic_icr_wait_idle_bounded,
};

// Start-up switches to a real driver once it has mapped the APIC.
const apic_driver_ops* apic_ops_ptr = &apic_driver_noop;

// ---- the interrupt command register ----

void apic_icr_wait_idle() {
    while (apic_read(apic_reg_icr_low) & apic_icr_busy) cpu_relax();
}

// Polls up to 1001 times at 100 microseconds, about 0.1 seconds, and counts each busy poll in the
// per-CPU statistics. Returns 0 once idle, or the busy bit 0x1000 if it gave up.
u32 apic_icr_wait_idle_bounded() {
    u32 busy = 0;
    for (int i = 0; i < 1001; i++) {
        busy = apic_read(apic_reg_icr_low) & apic_icr_busy;
        if (!busy) break;
        this_cpu(irq_stat).icr_read_retries++;
        delay_us(100);
    }
    return busy;
}

void apic_icr_write(u32 low, u32 destination) {
    // The destination goes first, because the write to the low half is what sends the interrupt.
    // The id sits in the top byte: 3 becomes 0x03000000, and bits above the low eight are lost.
    apic_write(apic_reg_icr_high, destination << 24);
    apic_write(apic_reg_icr_low, low);
}

u64 apic_icr_read() {
    u32 high = apic_read(apic_reg_icr_high);
    return (u64(high) << 32) | apic_read(apic_reg_icr_low);
}

// ---- send forms ----

void ipi_mask_sequence_physical(cpu_bits mask, u32 vector) { send_sequence(mask, vector, false, false); }
void ipi_mask_but_self_sequence_physical(cpu_bits mask, u32 vector) { send_sequence(mask, vector, true, false); }
void ipi_mask_sequence_logical(cpu_bits mask, u32 vector) { send_sequence(mask, vector, false, true); }
void ipi_mask_but_self_sequence_logical(cpu_bits mask, u32 vector) { send_sequence(mask, vector, true, true); }

void ipi_flat_mask(cpu_bits mask, u32 vector) {
    if (!mask) {
        KERN_WARN_ONCE_IF_FMT(true, "IPI with an empty CPU mask\n");
        return;
    }
    // Offline CPUs in the mask cause a warning, but the send still goes ahead.
    KERN_WARN_IF_FMT(mask & ~cpu_online_mask(), "IPI to offline CPUs %#x\n", mask & ~cpu_online_mask());
    irq_guard g;
    icr_ready(vector);
    apic_icr_write((vector == nmi_vector ? apic_icr_nmi : vector) | apic_ops_ptr->logical_icr_bits,
                   mask & 0xff);
}

void ipi_all_but_self_shorthand(u32 vector) {
    if (online_count() <= 1) return;
    // The shorthand addresses all other APICs, including those of CPUs that are not online. An NMI
    // cannot be held off by such a CPU, so NMIs, and any send while shorthands are barred, go to
    // the online mask instead.
    if (ipi_no_shorthand || vector == nmi_vector) {
        apic_ops_ptr->ipi_to_mask_but_self(cpu_online_mask(), vector);
        return;
    }
    irq_guard g;
    icr_ready(vector);
    // With a shorthand the hardware ignores the destination field, hence 0.
    apic_icr_write(apic_ops_ptr->logical_icr_bits | apic_icr_all_but_self | vector, 0);
}

void ipi_all_shorthand(u32 vector) {
    // Same rule as for all-but-self, except that the sender is included and there is no early
    // return when it is the only CPU online.
    if (ipi_no_shorthand || vector == nmi_vector) {
        apic_ops_ptr->ipi_to_mask(cpu_online_mask(), vector);
        return;
    }
    irq_guard g;
    icr_ready(vector);
    apic_icr_write(apic_ops_ptr->logical_icr_bits | apic_icr_all | vector, 0);
}

void ipi_self_shorthand(u32 vector) {
    irq_guard g;
    icr_ready(vector);
    u32 v = vector == nmi_vector ? apic_icr_nmi : vector;
    apic_icr_write(apic_ops_ptr->logical_icr_bits | apic_icr_self | v, 0);
}

// ---- senders ----

void ipi_send_reschedule(int cpu) { apic_ops_ptr->ipi_to_mask(1u << cpu, reschedule_vector); }

void ipi_send_call_single(int cpu) {
    if (KERN_WARN_IF(cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu))) return;
    apic_ops_ptr->ipi_to_mask(1u << cpu, call_function_single_vector);
}

// The shorthand is used only if the mask is exactly the other online CPUs and no released CPU is
// still offline. From CPU 0 with 0x0f online, mask 0x0e qualifies if cpu_mask_released is 0x0f,
// but not if it is 0x1f, as CPU 4 would be hit too. The caller must not migrate between building
// the mask and this call.
void ipi_send_call_mask(cpu_bits mask) {
    cpu_bits others = cpu_online_mask() & ~(1u << this_cpu_id());
    if (mask == others && cpu_online_mask() == cpu_mask_released)
        apic_ops_ptr->ipi_to_all_but_self(call_function_vector);
    else
        apic_ops_ptr->ipi_to_mask(mask, call_function_vector);
}

// ---- stopping the other CPUs ----

[[noreturn]] void cpu_stop_self() {
    irq_disable();
    // Clearing the online bit is the acknowledgement that wait_until_alone counts. Interrupts are
    // already off, so no handler can run here on a CPU that others take to be gone.
    __atomic_fetch_and(&cpu_online_word, ~(1u << this_cpu_id()), __ATOMIC_SEQ_CST);
    apic_disable();
    // Halt sits in a loop because an NMI can still wake the CPU.
    for (;;) cpu_halt();
}

namespace {
void wait_until_alone(int wait) {
    // The caller's own bit keeps the count at one when all others are gone. With wait zero it
    // gives up after 1,000,000 polls of a microsecond, roughly a second; otherwise it waits
    // without limit.
    for (u32 i = 0; online_count() > 1 && (wait || i < 1000000); i++) delay_us(1);
}
}  // namespace

void cpu_stop_others_ipi(int wait) {
    // A forced restart skips everything, including the switch-off of this CPU's own APIC.
    if (restart_force) return;
    if (online_count() > 1) {
        apic_ops_ptr->ipi_to_all_but_self(stop_vector);
        wait_until_alone(wait);
    }
    irq_guard g;
    apic_disable();
}

int stop_nmi_handler(u32, register_frame*) {
    // The initiator may take this NMI too and must survive it, so it just reports it as handled.
    // Any other CPU parks and does not return from the NMI.
    if (cpu_number_from_apic_id() != __atomic_load_n(&cpu_stop_initiator, __ATOMIC_ACQUIRE)) cpu_stop_self();
    return 1;
}

void cpu_stop_others_nmi(int wait) {
    if (restart_force) return;
    if (online_count() > 1) {
        s32 expect = -1;
        // The exchange from -1 lets one CPU become the initiator. If two CPUs try to stop each
        // other, the loser returns here and is then parked by the winner's NMI.
        if (!__atomic_compare_exchange_n(&cpu_stop_initiator, &expect, cpu_number_from_apic_id(), false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return;
        if (nmi_handler_register(nmi_type_local, stop_nmi_handler, nmi_flag_first, "cpu_stop") < 0) return;
        // The initiator number and the handler must be visible before the NMI arrives, or a target
        // could find no handler to park it.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        apic_ops_ptr->ipi_to_all_but_self(nmi_vector);
        wait_until_alone(wait);
    }
    irq_guard g;
    apic_disable();
}

// Searches the per-CPU table for the id the hardware reports. CPU 0 is also the answer when there
// is no APIC, when the id reads 0xff and when no entry matches, so a result of 0 does not prove a
// match.
int cpu_number_from_apic_id() {
    if (!(boot_cpu_feature_edx & cpu_feature_apic)) return 0;
    u32 id = apic_id_read();
    if (id == 0xff) return 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (per_cpu(apic_physical_id, cpu) == id) return cpu;
    return 0;
}

// ---- all-CPU backtrace ----

namespace {
int backtrace_nmi_handler(u32, register_frame*) {
    int cpu = cpu_number_from_apic_id();
    // An NMI that was not asked for by a backtrace returns 0, leaving it to other handlers.
    if (!(__atomic_load_n(&backtrace_cpu_mask, __ATOMIC_ACQUIRE) & (1u << cpu))) return 0;
    log_printf(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
    dump_call_stack();
    // Cleared only after the dump, so the requester keeps waiting until this CPU's output has been
    // logged.
    __atomic_fetch_and(&backtrace_cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
    return 1;
}
u8 backtrace_handler_registered;
}  // namespace

void all_cpu_backtrace_nmi() {
    // Bit 0 is held for the whole request; an overlapping call returns without printing instead of
    // overwriting the mask in use.
    if (__atomic_fetch_or(&backtrace_busy, 1u, __ATOMIC_SEQ_CST) & 1) return;
    if (!__atomic_exchange_n(&backtrace_handler_registered, u8(1), __ATOMIC_SEQ_CST))
        nmi_handler_register(nmi_type_local, backtrace_nmi_handler, 0, "backtrace");
    // Must be set before the NMI is sent, because a handler that finds its bit clear disowns the
    // interrupt.
    __atomic_store_n(&backtrace_cpu_mask, cpu_online_mask(), __ATOMIC_SEQ_CST);
    log_printf(KERN_INFO "sending NMI to all CPUs:\n");
    apic_ops_ptr->ipi_to_all(nmi_vector);
    // Waits at most 10,000 polls of a millisecond, about ten seconds, so a CPU that never answers
    // cannot block the caller for good.
    for (int i = 0; i < 10000 && __atomic_load_n(&backtrace_cpu_mask, __ATOMIC_ACQUIRE); i++) delay_us(1000);
    __atomic_fetch_and(&backtrace_busy, ~1u, __ATOMIC_SEQ_CST);
}

void apic_remote_inquire(u32 apic_id) {
    // Remote reads name a register by its offset divided by 16: 2 is the id at 0x20, 3 the version
    // at 0x30 and 0xf the spurious register at 0xf0.
    static const u32 regs[3] = {2, 3, 0xf};
    static const char* const names[3] = {"ID", "VERSION", "SPIV"};
    log_printf(KERN_INFO "inquiring remote APIC %#x...\n", apic_id);
    for (int i = 0; i < 3; i++) {
        if (apic_ops_ptr->command_wait_idle_bounded()) {
            log_printf(KERN_INFO "  ICR still busy, giving up\n");
            return;
        }
        apic_ops_ptr->command_write(apic_icr_remote_read | regs[i], apic_id);
        u32 status = 0;
        for (int t = 0; t < 1000; t++) {
            // Bits 16-17 hold the remote read status: 0x10000 is in progress and 0x20000 means the
            // data is valid. Anything else, or about 0.1 seconds without an answer, is logged as a
            // failure.
            status = apic_read(apic_reg_icr_low) & 0x30000;
            if (status != 0x10000) break;
            delay_us(100);
        }
        if (status == 0x20000)
            log_printf(KERN_INFO "  %s: %08x\n", names[i], apic_read(apic_reg_remote_read));
        else
            log_printf(KERN_INFO "  %s: remote read failed\n", names[i]);
    }
}

// ---- IPI handlers ----


void stop_ipi_handler(register_frame* frame) {
    // Has to come first, as cpu_stop_self does not return and no later EOI would be sent.
    apic_eoi();
    system_vector_context ctx(frame);
    cpu_stop_self();
}

void reschedule_ipi_handler(register_frame*) {
    apic_eoi();
    this_cpu(irq_stat).resched_ipis++;
    resched_ipi_handler();
}

void call_function_ipi_handler(register_frame* frame) {
    apic_eoi();
    system_vector_context ctx(frame);
    // The pointer is null until the cross-CPU call layer installs its queue; an interrupt before
    // that is just acknowledged and counted.
    if (call_function_queue_run) call_function_queue_run();
    this_cpu(irq_stat).call_function_ipis++;
}

void call_function_single_ipi_handler(register_frame* frame) {
    apic_eoi();
    system_vector_context ctx(frame);
    if (call_function_single_queue_run) call_function_single_queue_run();
    // Shares its counter with the multi-CPU handler above, so the figure is the sum of both kinds.
    this_cpu(irq_stat).call_function_ipis++;
}

}  // namespace kern
