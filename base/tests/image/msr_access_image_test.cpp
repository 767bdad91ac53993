// Fault-safe model-register access on four real CPUs: the access runs on the CPU asked for,
// a write the processor refuses is -5 on every CPU (the fix-up, not a crash), and the
// register-set forms keep the registers the instruction leaves alone.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/msr_access.h"
#include "base/percpu.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

constexpr u32 msr_apic_base_reg = 0x1b;
constexpr u32 msr_sysenter_cs_reg = 0x174;
// Protection keys for supervisor pages: the high half is reserved, so a write with any bit
// there faults whether the processor has the register or not.
constexpr u32 msr_pkrs = 0x6e1;
constexpr u32 msr_absent = 0xc0de0000;  // no processor implements it

KERN_IMAGE_TEST(msr_safe_access_runs_on_the_chosen_cpu_and_survives_refused_registers) {
    irq_enable();
    image_expect_eq(cpu_online_word, 0xfu);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        u32 lo, hi;
        // Only the boot CPU's APIC base register has the boot-processor bit.
        image_expect_eq(msr_read_safe_on_cpu(cpu, msr_apic_base_reg, &lo, &hi), 0);
        image_expect_eq((lo >> 8) & 1, cpu == 0 ? 1u : 0u);

        image_expect_eq(msr_write_safe_on_cpu(cpu, msr_pkrs, 0, 1), -5);
        // A register nobody has: refused by hardware, read as 0 by an emulator that ignores
        // unknown registers; never a crash or stale outputs.
        lo = hi = 0x55;
        int r = msr_read_safe_on_cpu(cpu, msr_absent, &lo, &hi);
        image_expect(r == 0 || r == -5);
        image_expect_eq(lo | hi, 0u);

        u32 regs[msr_regs_words] = {0, msr_apic_base_reg, 0, 0x33, 0x44, 0x55, 0x66, 0x77};
        image_expect_eq(msr_regs_read_safe_on_cpu(cpu, regs), 0);
        image_expect_eq((regs[0] >> 8) & 1, cpu == 0 ? 1u : 0u);
        image_expect_eq(regs[1], msr_apic_base_reg);
        image_expect_eq(regs[3], 0x33u);
        image_expect_eq(regs[5], 0x55u);
        image_expect_eq(regs[6], 0x66u);
        image_expect_eq(regs[7], 0x77u);

        u32 refused[msr_regs_words] = {0, msr_pkrs, 1, 3, 4, 5, 6, 7};
        image_expect_eq(msr_regs_write_safe_on_cpu(cpu, refused), -5);
        u32 want[msr_regs_words] = {0, msr_pkrs, 1, 3, 4, 5, 6, 7};
        for (u32 i = 0; i < msr_regs_words; i++) image_expect_eq(refused[i], want[i]);

        // The system-call code selector written back as it was.
        u32 cs[msr_regs_words] = {0, msr_sysenter_cs_reg, 0, 0, 0, 0, 0, 0};
        image_expect_eq(msr_regs_read_safe_on_cpu(cpu, cs), 0);
        u32 before = cs[0];
        image_expect_eq(msr_regs_write_safe_on_cpu(cpu, cs), 0);
        image_expect_eq(msr_read_safe_on_cpu(cpu, msr_sysenter_cs_reg, &lo, &hi), 0);
        image_expect_eq(lo, before);
    }
    u32 lo, hi;
    image_expect_eq(msr_read_safe_on_cpu(7, msr_apic_base_reg, &lo, &hi), -6);
}

}  // namespace
}  // namespace kern
