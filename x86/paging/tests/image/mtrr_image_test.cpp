// The range registers QEMU's firmware programmed are read at start-up, every CPU holds the
// boot CPU's set once the batch rendezvous ran, and a write-combining range added in the PCI
// hole appears in every CPU's registers (read back through the fault-safe MSR routines on
// each CPU), is taken by CPU 3 when it comes back from offline, and goes again when deleted. Boots whose CPU model has no range registers check
// that nothing pretends to have them.
#include "base/image_test.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "base/percpu.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/mtrr.h"

namespace kern {
namespace {

constexpr u64 wc_base = 0xf0000000, wc_size = 0x1000000;

bool cpu_has_ranges() { return cpu_has(&boot_cpu_info, feature_bit(0, 12)); }

u64 read_on(int cpu, u32 msr) {
    u32 lo = 0, hi = 0;
    image_expect_eq(msr_read_safe_on_cpu(cpu, msr, &lo, &hi), 0);
    return u64(hi) << 32 | lo;
}

KERN_IMAGE_TEST(range_registers_read_at_start_up_and_equal_on_every_cpu) {
    irq_enable();
    if (!cpu_has_ranges()) {
        image_expect(mtrr_active_ops == nullptr);
        image_expect_eq(mtrr_type_of_range(0x100000, 0x200000), mtrr_type_none);
        image_expect_eq(mtrr_range_add(wc_base, wc_size, mtrr_write_combining, true), -6);
        return;
    }
    image_expect(mtrr_active_ops == &mtrr_generic_ops);
    image_expect_eq(mtrr_shadow_state_set, 1u);
    image_expect(mtrr_var_count >= 1 && mtrr_var_count <= mtrr_var_max);
    image_expect_eq(mtrr_cpus_delayed, 0u);
    image_expect_eq(mtrr_shadow_state.enabled & 2u, 2u);
    // The firmware made RAM write-back.
    image_expect_eq(mtrr_type_of_range(0x100000, 0x200000), mtrr_write_back);
    image_expect_eq(cpu_online_word, 0xfu);
    for (int cpu = 1; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        image_expect_eq(read_on(cpu, msr_mtrr_def_type) & 0xcff, read_on(0, msr_mtrr_def_type) & 0xcff);
        for (u32 i = 0; i < 2 * mtrr_var_count; i++)
            image_expect_eq(read_on(cpu, msr_mtrr_phys_base0 + i), read_on(0, msr_mtrr_phys_base0 + i));
    }
}

KERN_IMAGE_TEST(write_combining_range_reaches_every_cpu_and_goes_again) {
    irq_enable();
    if (!cpu_has_ranges()) return;
    int reg = mtrr_range_add(wc_base, wc_size, mtrr_write_combining, true);
    image_expect(reg >= 0);
    if (reg < 0) return;
    u64 want_mask = ((mtrr_size_and_mask << 12) | 0xffffffffull) & ~(wc_size - 1);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        image_expect_eq(read_on(cpu, msr_mtrr_phys_base0 + 2 * u32(reg)), wc_base | mtrr_write_combining);
        image_expect_eq(read_on(cpu, msr_mtrr_phys_base0 + 2 * u32(reg) + 1), (want_mask & ~0xfffull) | 0x800);
    }
    // A CPU brought back takes the saved state, the new range with it.
    image_expect_eq(cpu_take_down(3), 0);
    image_expect_eq(cpu_bring_up(3), 0);
    image_expect_eq(cpu_online_word, 0xfu);
    for (u32 i = 0; i < 2 * mtrr_var_count; i++)
        image_expect_eq(read_on(3, msr_mtrr_phys_base0 + i), read_on(0, msr_mtrr_phys_base0 + i));
    image_expect_eq(read_on(3, msr_mtrr_def_type) & 0xcff, read_on(0, msr_mtrr_def_type) & 0xcff);
    // The same range as write-back does not mix with it.
    image_expect_eq(mtrr_range_add(wc_base, wc_size, mtrr_write_back, true), -22);
    image_expect_eq(mtrr_range_add(wc_base, wc_size, mtrr_write_combining, true), reg);
    image_expect_eq(mtrr_range_delete(-1, wc_base, wc_size), reg);
    image_expect(read_on(1, msr_mtrr_phys_base0 + 2 * u32(reg) + 1) & 0x800);
    image_expect_eq(mtrr_range_delete(reg, 0, 0), reg);
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) image_expect_eq(read_on(cpu, msr_mtrr_phys_base0 + 2 * u32(reg) + 1) & 0x800, 0u);
    image_expect_eq(mtrr_range_delete(reg, 0, 0), -22);
}

}  // namespace
}  // namespace kern
