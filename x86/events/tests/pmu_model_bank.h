#pragma once
// A register model for the AMD, P6 and P4 counters in host tests: any MSR reads back what was
// written; counters listed by the test count on command while the model's enable rule holds,
// wrap at the width, and raise an NMI through the handler list when their interrupt rule holds.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/host/hw_fake.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/events/pmu.h"
#include "x86/interrupts/nmi.h"

namespace kern {

struct pmu_model_bank {
    std::map<u32, u64> msr;
    int width = 48;
    // Counter i's register, whether it counts, whether its wrap interrupts, what a wrap sets.
    std::function<u32(int)> counter_msr;
    std::function<bool(int)> counts;
    std::function<bool(int)> interrupts;
    std::function<void(int)> on_wrap = [](int) {};
    int nmis = 0;
    u64 moves_on_read = 0;  // counter 0 advances this much per read (start-up check)
    register_frame frame = {};

    u64 mask() const { return (1ull << width) - 1; }
    u64& at(u32 m) { return msr[m]; }
    void count(int i, u64 amount) {
        if (!counts(i)) return;
        u64& v = msr[counter_msr(i)];
        u64 before = v;
        v = (v + amount) & mask();
        if (v >= before) return;
        on_wrap(i);
        if (interrupts(i)) {
            nmis++;
            nmi_handlers_run(nmi_type_local, &frame);
        }
    }
};

inline pmu_model_bank* the_model_bank;
inline bool model_bank_read(int, u32 m, u64* value) {
    pmu_model_bank* b = the_model_bank;
    if (b->moves_on_read && m == b->counter_msr(0)) b->msr[m] = (b->msr[m] + b->moves_on_read) & b->mask();
    *value = b->msr[m];
    return true;
}
inline bool model_bank_write(int, u32 m, u64 value) {
    pmu_model_bank* b = the_model_bank;
    // Counters hold their width only.
    for (int i = 0; i < 18; i++)
        if (m == b->counter_msr(i)) value &= b->mask();
    b->msr[m] = value;
    return true;
}

// Installs the bank and a boot processor of that vendor, family and model (no leaf 0xA); the
// caller keeps and restores boot_cpu_info.
inline void pmu_model_bank_install(pmu_model_bank* bank, u8 vendor, u8 family, u8 model) {
    the_model_bank = bank;
    hw_fake().msr_reader = model_bank_read;
    hw_fake().msr_writer = model_bank_write;
    hw_fake().cpuid_leaf[0].eax = 1;
    hw_fake().cpuid_leaf[0xa] = {};
    boot_cpu_info.vendor = vendor;
    boot_cpu_info.family = family;
    boot_cpu_info.model = model;
}

inline void pmu_model_bank_remove() {
    hw_fake().msr_reader = nullptr;
    hw_fake().msr_writer = nullptr;
    hw_fake().cpuid_leaf[0].eax = 0;
    the_model_bank = nullptr;
}

}  // namespace kern
