// The banks: reading them (from the hardware, or from an injected record), records filled
// from them, polling for the errors the exception does not take, and a CPU's bank set-up.
#include "base/hw.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "core/log/warn.h"
#include "irq_time/time/timekeeping.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/entry/irq_stat.h"
#include "x86/fpu/fpu.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_corrected_irq.h"
#include "x86/mce/mce_log.h"

namespace kern {

u32 mce_bank_count;
mce_bank_record mce_banks[mce_max_banks];
u8 mce_recovery_capable;
u32 mce_rip_msr;
s32 mce_tolerance = 1;
s32 mce_monarch_timeout_us = 1000000;
s32 mce_panic_timeout_s = 30;
u8 mce_boot_log;
u8 mce_switched_off;
u8 mce_ignore_corrected;
u8 mce_dont_log_corrected;
u8 mce_corrected_irq_off;
u32 mce_check_interval_s = 300;
u8 mce_available;
u8 panic_on_fatal_report;

KERN_PERCPU(machine_check_record, mce_seen_record);
KERN_PERCPU(u32, mce_polled_banks);
KERN_PERCPU(machine_check_record, mce_injection_record);

namespace {

constexpr u32 cr4_mce = 1u << 6;

// An injected record answers for the bank registers while its finished flag is set.
u64* injected_field(machine_check_record* m, u32 msr) {
    if (msr == mce_rip_msr && mce_rip_msr) return &m->ip;
    if (msr == msr_mcg_status) return &m->global_status;
    if (msr >= 0x400 && msr < 0x400 + 4 * mce_max_banks) {
        switch ((msr - 0x400) & 3) {
        case 1: return &m->status;
        case 2: return &m->address;
        case 3: return &m->misc;
        }
    }
    return nullptr;
}

}  // namespace

u64 mce_bank_read(u32 msr) {
    machine_check_record* inj = &this_cpu(mce_injection_record);
    if (__atomic_load_n(&inj->finished, __ATOMIC_ACQUIRE)) {
        u64* f = injected_field(inj, msr);
        return f ? *f : 0;
    }
    u32 lo, hi;
    if (msr_read_safe(msr, &lo, &hi)) {
        KERN_WARN_ONCE_IF_FMT(true, "machine check: reading MSR %#x faulted\n", msr);
        return 0;
    }
    return u64(hi) << 32 | lo;
}

void mce_bank_clear(u32 msr) {
    machine_check_record* inj = &this_cpu(mce_injection_record);
    if (__atomic_load_n(&inj->finished, __ATOMIC_ACQUIRE)) {
        if (u64* f = injected_field(inj, msr)) *f = 0;
        return;
    }
    msr_write_safe(msr, 0, 0);
}

void mce_record_setup(machine_check_record* m) {
    *m = machine_check_record{};
    int cpu = this_cpu_id();
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
    m->cpu = u8(cpu);
    m->cpu_full = u32(cpu);
    m->tsc = tsc_read();
    m->wall_seconds = u64(s64(wall_seconds()));
    m->vendor = c->vendor;
    m->cpuid_eax = cpuid(1, 0).eax;
    m->package_id = c->package_id;
    m->apic_id = c->initial_apic_id;
    m->global_capability = mce_bank_read(msr_mcg_cap);
}

void mce_aux_read(machine_check_record* m, u32 bank) {
    if (m->status & mci_status_miscv) m->misc = mce_bank_read(mce_bank_misc_msr(bank));
    if (m->status & mci_status_addrv) {
        m->address = mce_bank_read(mce_bank_addr_msr(bank));
        // With software recovery the miscellaneous register says how many low address bits
        // are meaningless; without it there is nothing to trust.
        if (mce_recovery_capable && (m->status & mci_status_miscv)) {
            u32 lsb = u32(m->misc & 0x3f);
            if (lsb < 64) m->address &= ~((u64(1) << lsb) - 1);
        }
    }
}

void mce_poll_banks_run(u32 flags, u32 banks) {
    this_cpu(machine_check_poll_count)++;
    machine_check_record m;
    mce_record_setup(&m);
    m.global_status = mce_bank_read(msr_mcg_status);
    for (u32 i = 0; i < mce_bank_count; i++) {
        if (!(banks & (1u << i)) || !mce_banks[i].control) continue;
        m.misc = 0;
        m.address = 0;
        m.tsc = 0;
        m.bank = u8(i);
        m.status = mce_bank_read(mce_bank_status_msr(i));
        if (!(m.status & mci_status_val)) continue;
        // Errors the exception handles are left for it.
        if (!(flags & mce_poll_uncorrected) && mce_exception_class(m.status)) continue;
        mce_aux_read(&m, i);
        if (flags & mce_poll_timestamp) m.tsc = tsc_read();
        if (!(flags & mce_poll_dont_log) && !mce_dont_log_corrected) mce_log_record(&m);
        mce_bank_clear(mce_bank_status_msr(i));
    }
    cpuid(0, 0);  // serialise
}

void mce_cpu_init() {
    mce_poll_banks_run(mce_poll_uncorrected | (mce_boot_log ? 0 : mce_poll_dont_log), ~0u);
    cr4_features_shadow |= cr4_mce;
    cr4_write(cr4_read() | cr4_mce);
    u64 cap = mce_bank_read(msr_mcg_cap);
    if (cap & mcg_cap_ctl_present) msr_write_safe(msr_mcg_ctl, ~0u, ~0u);
    for (u32 i = 0; i < mce_bank_count; i++) {
        if (!mce_banks[i].init) continue;
        u64 v = mce_banks[i].control;
        msr_write_safe(mce_bank_ctl_msr(i), u32(v), u32(v >> 32));
        msr_write_safe(mce_bank_status_msr(i), 0, 0);
    }
    // Banks whose interrupt this CPU serves are not polled.
    u32 all = mce_bank_count >= 32 ? ~0u : (1u << mce_bank_count) - 1;
    this_cpu(mce_polled_banks) = all & ~this_cpu(corrected_irq_owned_banks);
}

void mce_cpu_reinit() {
    if (!mce_available) return;
    mce_cpu_init();
    // Back from suspend the banks' interrupts are off again: claim what nobody serves.
    if (this_cpu(percpu_cpu_info).vendor == cpu_vendor_intel) corrected_irq_claim_again();
    mce_poll_timer_start();
}

int mce_usable(const cpu_descriptor* c) {
    if (mce_switched_off) return 0;
    return cpu_has(c, feature_bit(0, 7)) && cpu_has(c, feature_bit(0, 14));
}

void mce_banks_quiesce_shutdown() {
    for (u32 i = 0; i < mce_bank_count; i++)
        if (mce_banks[i].init) msr_write_safe(mce_bank_ctl_msr(i), 0, 0);
}

int mce_banks_quiesce_suspend() {
    corrected_irq_release_banks();   // else resume would find them owned but switched off
    mce_banks_quiesce_shutdown();
    return 0;
}

int mce_start_up() {
    if (!mce_usable(&this_cpu(percpu_cpu_info))) return -enodev;
    u64 cap = mce_bank_read(msr_mcg_cap);
    u32 n = u32(cap & mcg_cap_count_mask);
    if (n > mce_max_banks) {
        log_printf(KERN_INFO "machine check: %u banks, using %u\n", n, mce_max_banks);
        n = mce_max_banks;
    }
    if (!n) return -enodev;
    mce_bank_count = n;
    mce_recovery_capable = (cap & mcg_cap_recovery) != 0;
    for (u32 i = 0; i < n; i++) mce_banks[i] = {~0ull, 1};
    mce_available = 1;
    return 0;
}

}  // namespace kern
