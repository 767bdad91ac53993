// The corrected-error interrupt: each bank whose second control register keeps the enable bit
// is claimed by one CPU, which takes the bank's interrupts and stops polling it. A bank whose
// enable bit another CPU already set is that CPU's; a bank that drops the bit has no interrupt
// and stays with the poll timers.
//
//   bank n, CPU c claiming:   0x280+n bit 30 set?  --yes-->  not c's: c stops polling n
//                                    | no
//                             write bit 30 + threshold 1, read back
//                             bit 30 kept?  --yes-->  c owns n, stops polling n
//                                    | no  -->  n stays polled
#include "base/hw.h"
#include "base/lib/bitmap.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "sched/balance/affinity.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/system_vector.h"
#include "x86/interrupts/apic.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_corrected_irq.h"
#include "x86/mce/mce_log.h"

namespace kern {

KERN_PERCPU(u32, corrected_irq_owned_banks);
void (*threshold_handler_ptr)() = threshold_handler_unexpected;

namespace {

spinlock corrected_irq_claim_lock = SPINLOCK_INIT("corrected_irq_claim_lock");

void ctl2_write(u32 bank, u64 v) { msr_write_safe(mce_bank_ctl2_msr(bank), u32(v), u32(v >> 32)); }

int reclaim_move_task(u32 mask) {
    cpu_mask m{mask};
    if (int err = task_allowed_cpus_set(current_task(), &m)) return err;
    return mask & (1u << this_cpu_id()) ? 0 : -eagain;
}

}  // namespace

int (*corrected_irq_reclaim_move)(u32 mask) = reclaim_move_task;

int corrected_irq_capable(u32* banks) {
    if (mce_corrected_irq_off || mce_ignore_corrected) return 0;
    if (boot_cpu_info.vendor != cpu_vendor_intel) return 0;
    if (!cpu_has(&boot_cpu_info, feature_bit(0, 9))) return 0;
    if (apic_max_lvt() <= 5) return 0;   // no corrected-error LVT
    u64 cap = mce_bank_read(msr_mcg_cap);
    u32 n = u32(cap & mcg_cap_count_mask);
    *banks = n < mce_max_banks ? n : mce_max_banks;
    return (cap & mcg_cap_cmci) != 0;
}

void corrected_irq_claim_banks(u32 banks, int quiet) {
    char line[160];
    int len = 0;
    spinlock_irqsave_guard g(corrected_irq_claim_lock);
    u32* owned = &this_cpu(corrected_irq_owned_banks);
    u32& polled = this_cpu(mce_polled_banks);
    for (u32 n = 0; n < banks && n < mce_max_banks; n++) {
        if (bit_test(n, owned)) continue;
        u64 v = mce_bank_read(mce_bank_ctl2_msr(n));
        if (v & ctl2_cmci_enable) {   // another CPU's
            polled &= ~(1u << n);
            continue;
        }
        v = (v & ~u64(ctl2_threshold_mask)) | ctl2_cmci_enable | 1;
        ctl2_write(n, v);
        v = mce_bank_read(mce_bank_ctl2_msr(n));
        if (v & ctl2_cmci_enable) {
            bit_set(n, owned);
            polled &= ~(1u << n);
            if (!quiet) {
                if (!len) len = snprintf(line, sizeof(line), "CPU%d: corrected-error interrupt claims bank", this_cpu_id());
                if (len < int(sizeof(line))) len += snprintf(line + len, sizeof(line) - len, " %u", n);
            }
        } else {
            // No interrupt on this bank: the poll timer must keep it.
            KERN_WARN_IF(!(polled & (1u << n)));
        }
    }
    if (len) log_printf(KERN_INFO "%s\n", line);
}

void corrected_irq_release_banks() {
    u32 banks;
    if (!corrected_irq_capable(&banks)) return;
    spinlock_irqsave_guard g(corrected_irq_claim_lock);
    u32* owned = &this_cpu(corrected_irq_owned_banks);
    for (u32 n = 0; n < mce_max_banks; n++) {
        if (!bit_test(n, owned)) continue;
        u64 v = mce_bank_read(mce_bank_ctl2_msr(n));
        ctl2_write(n, v & ~(ctl2_cmci_enable | ctl2_threshold_mask));
        bit_clear(n, owned);
        // Back to this CPU's poll timer, else nobody would look at the bank any more.
        this_cpu(mce_polled_banks) |= 1u << n;
    }
}

void corrected_irq_poll_owned() {
    u32 banks;
    if (!mce_usable(&this_cpu(percpu_cpu_info)) || !corrected_irq_capable(&banks)) return;
    irq_guard g;
    mce_poll_banks_run(mce_poll_timestamp, this_cpu(corrected_irq_owned_banks));
}

void corrected_irq_claim_again() {
    u32 banks;
    if (corrected_irq_capable(&banks)) corrected_irq_claim_banks(banks, 0);
}

void corrected_irq_reclaim_after_death(int dead_cpu) {
    u32 banks;
    if (!corrected_irq_capable(&banks)) return;
    u32 was = cpu_mask_word(&current_task()->allowed_cpus);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (cpu == dead_cpu || !cpu_is_online(cpu)) continue;
        if (corrected_irq_reclaim_move(1u << cpu)) continue;   // could not go there
        if (corrected_irq_capable(&banks)) corrected_irq_claim_banks(banks, 0);
    }
    corrected_irq_reclaim_move(was);
}

void corrected_irq_service() {
    mce_poll_banks_run(mce_poll_timestamp, this_cpu(corrected_irq_owned_banks));
    mce_notify();
}

void threshold_handler_unexpected() {
    log_printf(KERN_ERR "CPU%d: unexpected threshold interrupt at vector %#x\n", this_cpu_id(), threshold_vector);
}

void mce_corrected_on_cpu_enable(void* restart_timer) {
    if (!mce_usable(&this_cpu(percpu_cpu_info))) return;
    corrected_irq_claim_again();
    corrected_irq_poll_owned();
    if (restart_timer && *static_cast<int*>(restart_timer)) mce_poll_timer_start();
}

void mce_corrected_on_cpu_disable(void*) {
    if (mce_usable(&this_cpu(percpu_cpu_info))) corrected_irq_release_banks();
}

void machine_check_intel_setup(const cpu_descriptor* c) {
    thermal_monitor_setup(c);
    u32 banks;
    if (!corrected_irq_capable(&banks)) return;
    __atomic_store_n(&threshold_handler_ptr, &corrected_irq_service, __ATOMIC_RELEASE);
    corrected_irq_claim_banks(banks, 1);
    apic_write(apic_reg_lvt_cmci, corrected_irq_lvt_value);
    corrected_irq_poll_owned();
}

void threshold_vector_interrupt_handler(register_frame* frame) {
    {
        system_vector_context ctx(frame);
        this_cpu(irq_stat).threshold_irqs++;
        __atomic_load_n(&threshold_handler_ptr, __ATOMIC_ACQUIRE)();
    }
    apic_eoi();   // last, after the interrupt exit
}

}  // namespace kern
