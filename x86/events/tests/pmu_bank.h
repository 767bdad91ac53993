#pragma once
// A register model of the architectural counters for host tests: event-select, counter, fixed
// control, global control, status and overflow-reset registers. The test says how far a counter
// counts; an enabled counter wraps at the width, sets its status bit and, with its interrupt bit,
// raises an NMI through the NMI handler list.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "x86/events/pmu.h"
#include "x86/interrupts/nmi.h"

namespace kern {

struct pmu_bank {
    int version = 2, general = 4, fixed = 3, width = 48;
    u64 select[8] = {}, counter[8] = {}, fixed_counter[3] = {};
    u64 fixed_control = 0, global_control = 0, status = 0;
    bool stuck = false;      // overflow reset does not clear the status
    u64 moves_on_read = 0;   // counter 0 advances this much per read while enabled (start-up check)
    int nmis = 0, resets = 0;
    register_frame frame = {};

    u64 mask() const { return width == 64 ? ~0ull : (1ull << width) - 1; }
    bool general_on(int i) const {
        return (select[i] & evsel_enable) && (version < 2 || (global_control & pmu_bit(i)));
    }
    bool fixed_on(int j) const {
        return ((fixed_control >> (4 * j)) & 3) && (global_control & pmu_bit(pmu_fixed_base + j));
    }
    // Counts amount events on counter index idx (32 + j: fixed counter j) if it is enabled.
    void count(int idx, u64 amount) {
        bool fixed_idx = idx >= pmu_fixed_base;
        int j = idx - pmu_fixed_base;
        if (fixed_idx ? !fixed_on(j) : !general_on(idx)) return;
        u64& v = fixed_idx ? fixed_counter[j] : counter[idx];
        u64 before = v;
        v = (v + amount) & mask();
        if (v >= before) return;  // no wrap
        if (version >= 2) status |= pmu_bit(idx);
        bool interrupt = fixed_idx ? (fixed_control >> (4 * j)) & 8 : select[idx] & evsel_interrupt;
        if (interrupt) {
            nmis++;
            nmi_handlers_run(nmi_type_local, &frame);
        }
    }
    bool read(u32 msr, u64* value) {
        if (msr >= msr_arch_eventsel0 && msr < msr_arch_eventsel0 + u32(general)) {
            *value = select[msr - msr_arch_eventsel0];
        } else if (msr >= msr_arch_counter0 && msr < msr_arch_counter0 + u32(general)) {
            int i = int(msr - msr_arch_counter0);
            if (i == 0 && moves_on_read && general_on(0)) counter[0] = (counter[0] + moves_on_read) & mask();
            *value = counter[i];
        } else if (msr >= msr_fixed_counter0 && msr < msr_fixed_counter0 + u32(fixed)) {
            *value = fixed_counter[msr - msr_fixed_counter0];
        } else if (msr == msr_fixed_control) {
            *value = fixed_control;
        } else if (msr == msr_global_control) {
            *value = global_control;
        } else if (msr == msr_global_status) {
            *value = status;
        } else {
            return false;
        }
        return true;
    }
    bool write(u32 msr, u64 value) {
        if (msr >= msr_arch_eventsel0 && msr < msr_arch_eventsel0 + u32(general)) {
            select[msr - msr_arch_eventsel0] = value;
        } else if (msr >= msr_arch_counter0 && msr < msr_arch_counter0 + u32(general)) {
            // Before full-width writes the processor sign-extends bit 31; the driver writes
            // the masked value, which is what counts here.
            counter[msr - msr_arch_counter0] = value & mask();
        } else if (msr >= msr_fixed_counter0 && msr < msr_fixed_counter0 + u32(fixed)) {
            fixed_counter[msr - msr_fixed_counter0] = value & mask();
        } else if (msr == msr_fixed_control) {
            fixed_control = value;
        } else if (msr == msr_global_control) {
            global_control = value;
        } else if (msr == msr_global_overflow_reset) {
            resets++;
            if (!stuck) status &= ~value;
        } else {
            return false;
        }
        return true;
    }
};

inline pmu_bank* the_bank;
inline bool bank_read(int, u32 msr, u64* value) { return the_bank->read(msr, value); }
inline bool bank_write(int, u32 msr, u64 value) { return the_bank->write(msr, value); }

// Installs the bank and CPUID leaf 0xA describing it.
inline void pmu_bank_install(pmu_bank* bank) {
    the_bank = bank;
    hw_fake().msr_reader = bank_read;
    hw_fake().msr_writer = bank_write;
    hw_fake().cpuid_leaf[0].eax = 0xd;
    hw_fake().cpuid_leaf[0xa] = {.eax = u32(bank->version) | u32(bank->general) << 8 | u32(bank->width) << 16 |
                                            7u << 24,
                                 .ebx = 0, .ecx = 0, .edx = bank->version >= 2 ? u32(bank->fixed) | 48u << 5 : 0};
}

inline void pmu_bank_remove() {
    hw_fake().msr_reader = nullptr;
    hw_fake().msr_writer = nullptr;
    hw_fake().cpuid_leaf[0xa] = {};
    hw_fake().cpuid_leaf[0].eax = 0;
    the_bank = nullptr;
}

}  // namespace kern
