#pragma once
// The corrected-error and thermal interrupts' part of the bank model: second bank controls
// shared by all CPUs (a bank may drop the enable bit, as one without the interrupt does), a
// local APIC per CPU whose register writes are recorded, and a boot CPU that offers what the
// interrupts need.
#include <mutex>
#include <vector>

#include "x86/cpu/cpu_descriptor.h"
#include "x86/interrupts/apic.h"
#include "x86/mce/mce_corrected_irq.h"
#include "x86/mce/tests/mce_fixture.h"

namespace kern {

struct mce_ctl2_model {
    static inline u64 reg[mce_max_banks];
    static inline u32 no_interrupt;   // banks that keep bit 30 clear
    static bool read(int, u32 msr, u64* v) {
        if (msr < 0x280 || msr >= 0x280 + mce_max_banks) return false;
        *v = reg[msr - 0x280];
        return true;
    }
    static bool write(int, u32 msr, u64 v) {
        if (msr < 0x280 || msr >= 0x280 + mce_max_banks) return false;
        u32 n = msr - 0x280;
        reg[n] = no_interrupt & (1u << n) ? v & ~ctl2_cmci_enable : v;
        return true;
    }
    static void reset() {
        for (u64& r : reg) r = 0;
        no_interrupt = 0;
        hw_fake().msr_reader = read;
        hw_fake().msr_writer = write;
    }
};

struct apic_model {
    struct write_record {
        int cpu;
        u32 offset, value;
        bool in_interrupt;
    };
    static inline std::mutex lock;
    static inline u32 page[max_cpus][1024];
    static inline std::vector<write_record> writes;
    static u32 read(u32 offset) { return page[this_cpu_id()][offset / 4]; }
    static void write(u32 offset, u32 value) {
        page[this_cpu_id()][offset / 4] = value;
        std::lock_guard<std::mutex> g(lock);
        writes.push_back({this_cpu_id(), offset, value, in_interrupt()});
    }
    static inline const apic_driver_ops driver = [] {
        apic_driver_ops d = apic_driver_physical;
        d.read_register = read;
        d.write_register = write;
        return d;
    }();
    // max_lvt: the highest LVT entry (6 with a corrected-error LVT).
    static void reset(u32 max_lvt) {
        for (auto& p : page)
            for (u32& r : p) r = 0;
        for (auto& p : page) {
            p[apic_reg_version / 4] = max_lvt << 16 | 0x14;
            p[apic_reg_lvt_cmci / 4] = p[apic_reg_lvt_thermal / 4] = apic_lvt_masked;
        }
        std::lock_guard<std::mutex> g(lock);
        writes.clear();
    }
    static size_t writes_to(u32 offset) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto& w : writes) n += w.offset == offset;
        return n;
    }
};

// An Intel boot CPU with an APIC, machine checks on every CPU, the corrected-error interrupt in
// the global capability; everything put back by the destructor.
struct mce_interrupt_model {
    cpu_descriptor saved_boot = boot_cpu_info;
    cpu_descriptor saved_cpu[max_cpus];
    const apic_driver_ops* saved_ops = apic_ops_ptr;
    mce_interrupt_model(u32 banks, u32 max_lvt = 6) {
        mce_model_reset(banks, true);
        mce_ctl2_model::reset();
        apic_model::reset(max_lvt);
        apic_ops_ptr = &apic_model::driver;
        boot_cpu_info.vendor = cpu_vendor_intel;
        boot_cpu_info.features[0] |= 1u << 9;
        for (int c = 0; c < max_cpus; c++) {
            hw_fake().msr_file[c][msr_mcg_cap] |= mcg_cap_cmci;
            saved_cpu[c] = per_cpu(percpu_cpu_info, c);
            per_cpu(percpu_cpu_info, c) = boot_cpu_info;
            per_cpu(percpu_cpu_info, c).features[0] |= 1u << 7 | 1u << 14;
            per_cpu(corrected_irq_owned_banks, c) = 0;
            per_cpu(mce_polled_banks, c) = (1u << banks) - 1;
        }
        mce_corrected_irq_off = 0;
        threshold_handler_ptr = threshold_handler_unexpected;
    }
    ~mce_interrupt_model() {
        for (int c = 0; c < max_cpus; c++) {
            per_cpu(percpu_cpu_info, c) = saved_cpu[c];
            per_cpu(corrected_irq_owned_banks, c) = 0;
        }
        boot_cpu_info = saved_boot;
        apic_ops_ptr = saved_ops;
        threshold_handler_ptr = threshold_handler_unexpected;
        mce_corrected_irq_off = 0;
        mce_ignore_corrected = 0;
        log_set_sink(nullptr);
        hw_fake_reset();
        mce_bank_count = 0;
        mce_available = 0;
    }
};

}  // namespace kern
