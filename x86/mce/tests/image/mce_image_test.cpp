// Machine checks on QEMU's banks. Every boot: the banks found match what the CPU model offers.
// The boot with "test.mce_poll" (a model with MCE and MCA) runs a user probe that prints a
// marker on which the runner injects a corrected error into CPU 2's bank 1 through QEMU's
// monitor; the poll timer of that CPU, at a 1 s check interval, logs it and the probe reads it
// from the log device.
#include "trace/trace_core.h"
#include "base/image_test.h"
#include "base/log.h"
#include "irq_time/timers/short_sleep.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/entry/irq_stat.h"
#include "x86/interrupts/apic.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_corrected_irq.h"
#include "x86/mce/mce_log.h"
#include "vfs/exec/tests/image/probe_run.h"
#include "sched/tests/image/stay_on_this_cpu.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(mce_banks_match_the_cpu_model) {
    bool usable = mce_usable(&boot_cpu_info);
    image_expect_eq(mce_available, u8(usable && mce_bank_count > 0));
    if (mce_available) image_expect(machine_check_vector == &mce_handle_exception);
    else image_expect(machine_check_vector == &mce_unexpected_exception);
}

KERN_IMAGE_TEST(mce_injected_corrected_error_is_polled) {
    if (!image_booted_with("test.mce_poll")) return;
    // QEMU gives ten banks and software recovery to a model with both feature bits.
    image_expect_eq(mce_bank_count, 10u);
    image_expect_eq(mce_recovery_capable, 1u);
    if (!mce_available) return;
    image_expect_eq(mce_check_interval_store("1"), 0);
    const char trigger[] = "/bin/mce_probe\n";
    image_expect_eq(mce_trigger_store(trigger, sizeof trigger - 1), long(sizeof trigger - 1));
    // The probe prints the marker, sleeps in poll on the log device and reads the record the
    // poll timer of CPU 2 logged; the trigger (the probe without arguments) leaves its file.
    const char* const argv[] = {"/bin/mce_probe", "read", nullptr};
    const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/mce_probe", argv, envp), 42 << 8);
    image_expect_eq(mce_trigger_store("\n", 1), 1L);
    image_expect_eq(mce_check_interval_store("300"), 0);
}

// The boot with "test.mce_ar": the probe spins pinned to CPU 3 on a page of its own, and an
// action-required data-load error at that page's physical address hits it in user mode. Its
// CPU waits for the others in vain (no broadcast), goes on alone, and on the way back to user
// mode the page cannot be recovered: the probe ends with SIGBUS.
KERN_IMAGE_TEST(mce_action_required_error_in_user_mode_gives_sigbus) {
    if (!image_booted_with("test.mce_ar") || !mce_available) return;
    u32 before = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
    const char* const argv[] = {"/bin/mce_probe", "spin", nullptr};
    const char* const envp[] = {nullptr};
    int status = probe_run("/bin/mce_probe", argv, envp);
    image_expect_eq(status & 0x7f, 7);  // SIGBUS
    image_expect_eq(__atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE), before + 1);
    const machine_check_record& r = mce_log.entry[before];
    image_expect_eq(r.cpu, 3u);
    image_expect_eq(r.bank, 1u);
    image_expect_eq(r.status, 0xbd80000000000134ull);
    image_expect_eq(r.code_segment & 3u, 3u);  // user mode
    image_expect(r.address != 0);
    image_expect_eq(mce_entry_count, 0);
    for (const mce_recovery_slot& s : mce_recovery_table) image_expect_eq(s.in_use, 0);
}

// The boot with "test.mce_ao": an action-optional error broadcast to every CPU (QEMU puts the
// error in CPU 1's bank 1 and a bare uncorrected status in the others'). All four CPUs take
// the exception and meet; the page is reported and ignored, and the machine runs on.
KERN_IMAGE_TEST(mce_broadcast_action_optional_error_is_survived) {
    if (!image_booted_with("test.mce_ao") || !mce_available) return;
    u32 taken[max_cpus];
    for (int c = 0; c < max_cpus; c++) taken[c] = __atomic_load_n(&per_cpu(machine_check_event_count, c), __ATOMIC_ACQUIRE);
    u32 before = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
    log_printf(KERN_INFO "mce test: inject action optional error now\n");
    const machine_check_record* found = nullptr;
    for (int i = 0; i < 300 && !found; i++) {
        sleep_ms(100);
        u32 n = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
        for (u32 k = before; k < n && k < mce_log_slots; k++)
            if (mce_log.entry[k].finished && mce_log.entry[k].bank == 1) found = &mce_log.entry[k];
    }
    image_expect(found != nullptr);
    if (!found) return;
    sleep_ms(200);  // the others leave the rendezvous; the page work runs
    image_expect_eq(found->cpu, 1u);
    image_expect_eq(found->status, 0xbd000000000000c0ull);
    image_expect_eq(found->address, 0x1234000ull);
    image_expect_eq(__atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE), before + 1);
    for (int c = 0; c < max_cpus; c++)
        image_expect_eq(__atomic_load_n(&per_cpu(machine_check_event_count, c), __ATOMIC_ACQUIRE), taken[c] + 1);
    image_expect_eq(mce_cpu_missing, 0);
    image_expect_eq(mce_rendezvous_arrivals, 0);
    image_expect_eq(mce_entry_count, 0);
    const mce_action_ring& r = per_cpu(mce_ao_ring, 1);
    image_expect_eq(r.start, r.end);  // drained by the page work
}

// The boot with "test.mce_fatal": a fatal error (processor context corrupt) in CPU 1's bank 1,
// not broadcast. The others never arrive, so CPU 1's rendezvous times out and it decides alone;
// with fake panics on, the report is printed and the machine runs on.
KERN_IMAGE_TEST(mce_fatal_error_alone_gives_a_fake_panic) {
    if (!image_booted_with("test.mce_fatal") || !mce_available) return;
    mce_fake_panic_set(1);
    u32 before = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
    log_printf(KERN_INFO "mce test: inject fatal error now\n");
    bool found = false;
    for (int i = 0; i < 300 && !found; i++) {
        sleep_ms(100);
        found = __atomic_load_n(&mce_fake_panic_count, __ATOMIC_ACQUIRE) > 0;
    }
    image_expect(found);
    sleep_ms(100);
    image_expect_eq(__atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE), before + 1);
    const machine_check_record& r = mce_log.entry[before];
    image_expect_eq(r.cpu, 1u);
    image_expect_eq(r.bank, 1u);
    image_expect_eq(r.status, 0xb200000000000000ull);
    image_expect_eq(mce_cpu_missing, 1);
    image_expect_eq(mce_entry_count, 0);
    mce_fake_panic_set(0);
}

// The boot with "test.mce_panic": the same fatal error with fake panics off. The machine
// panics; the runner judges the report on the console and the restart that ends QEMU.
KERN_IMAGE_TEST(mce_fatal_error_panics_the_machine) {
    if (!image_booted_with("test.mce_panic") || !mce_available) return;
    // The panic dumps the trace buffer: this message is judged on the console after it.
    trace_message_text(0, "last words before the machine check\n");
    log_printf(KERN_INFO "mce test: inject fatal error now\n");
    for (int i = 0; i < 300; i++) sleep_ms(100);
    image_expect(!"the fatal error did not panic the machine");
}

// QEMU's model offers neither interrupt: no corrected-error bit in the global capability and
// no corrected-error LVT (five LVT entries), no thermal monitor. So the banks stay polled and
// both vectors keep their default handlers, which log a self-IPI and acknowledge it: two
// interrupts of the same priority class arrive one after the other only if the first had
// its EOI.
KERN_IMAGE_TEST(mce_interrupts_absent_under_qemu_default_handlers_acknowledge) {
    if (!image_booted_with("test.mce_poll") || !mce_available) return;
    u32 banks = 0;
    image_expect_eq(mce_bank_read(msr_mcg_cap) & mcg_cap_cmci, 0ull);
    image_expect_eq(apic_max_lvt(), 5u);
    image_expect_eq(corrected_irq_capable(&banks), 0);
    image_expect_eq(thermal_monitor_present(&boot_cpu_info), 0);
    image_expect(threshold_handler_ptr == &threshold_handler_unexpected);
    image_expect(thermal_handler_ptr == &thermal_handler_unexpected);
    image_expect_eq(thermal_interrupt_ready, 0u);
    u32 all = (1u << mce_bank_count) - 1;
    for (int c = 0; c < max_cpus; c++) {
        image_expect_eq(per_cpu(corrected_irq_owned_banks, c), 0u);
        if (cpu_is_online(c)) image_expect_eq(per_cpu(mce_polled_banks, c), all);
    }
    stay_on_this_cpu here;
    int cpu = this_cpu_id();
    irq_stat_record& st = per_cpu(irq_stat, cpu);
    u32 thr = __atomic_load_n(&st.threshold_irqs, __ATOMIC_ACQUIRE);
    u32 thm = __atomic_load_n(&st.thermal_irqs, __ATOMIC_ACQUIRE);
    const u32 vectors[] = {threshold_vector, thermal_vector, threshold_vector};
    auto taken = [&] {
        return __atomic_load_n(&st.threshold_irqs, __ATOMIC_ACQUIRE) + __atomic_load_n(&st.thermal_irqs, __ATOMIC_ACQUIRE) -
               thr - thm;
    };
    for (u32 k = 0; k < 3; k++) {
        apic_ops_ptr->ipi_to_self(vectors[k]);
        for (int i = 0; i < 100 && taken() <= k; i++) sleep_ms(1);
    }
    image_expect_eq(__atomic_load_n(&st.threshold_irqs, __ATOMIC_ACQUIRE), thr + 2);
    image_expect_eq(__atomic_load_n(&st.thermal_irqs, __ATOMIC_ACQUIRE), thm + 1);
}

}  // namespace
}  // namespace kern
