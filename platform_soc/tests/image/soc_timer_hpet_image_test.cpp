// The SoC timer calibration run against QEMU's HPET presented as a SoC timer (its main counter
// as the calibration clock): in the boot whose clock follows executed instructions it agrees
// with the PIT's measure of the time-stamp counter within 1 %.
#include "base/image_test.h"
#include "base/log.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_timers.h"
#include "x86/clocks/tsc.h"
#include "x86/paging/io_map.h"

namespace kern {

// A timer here is nothing but its mapped register block, so the adapter's callbacks can go
// straight from the pointer the calibration hands back to register accesses.
struct soc_timer {
    volatile u32* hpet;
};

namespace {

constexpr u64 hpet_phys = 0xfed00000;
// Byte offsets divided by four, because the registers are indexed as 32-bit words: the counter at
// byte 0xf0 is word 60.
constexpr u32 hpet_period = 0x4 / 4, hpet_config = 0x10 / 4, hpet_counter = 0xf0 / 4;
soc_timer adapter_clock;

u64 hpet_count(volatile u32* h) {
    // The 64-bit counter is read as two halves. If the low half wraps between the reads, the high
    // half has changed by the second look and the pair is read again; otherwise the result could
    // be off by 2^32 ticks.
    for (;;) {
        u32 hi = h[hpet_counter + 1], lo = h[hpet_counter];
        if (h[hpet_counter + 1] == hi) return u64(hi) << 32 | lo;
    }
}

const soc_timer_ops hpet_adapter = {
    .percpu_create = nullptr,
    .percpu_setup = nullptr,
    .percpu_enable = nullptr,
    .percpu_disable = nullptr,
    .percpu_free = nullptr,
    .percpu_field = nullptr,
    .create = [](int, const char*, uptr, u32) {
        adapter_clock.hpet = static_cast<volatile u32*>(io_map_uncached(hpet_phys, 1024));
        // One static object serves as the timer, and a failed mapping is reported as null.
        return adapter_clock.hpet ? &adapter_clock : nullptr;
    },
    .start = [](soc_timer* t) { t->hpet[hpet_config] = t->hpet[hpet_config] | 1; },
    .read = [](soc_timer* t) { return hpet_count(t->hpet); },
    .block_map = [](u64 address, u32 size) { return uptr(io_map_uncached(address, size)); },
};

}  // namespace

KERN_IMAGE_TIMING_TEST(soc_timer_calibration_against_the_hpet_agrees_with_the_pit) {
    auto* h = static_cast<volatile u32*>(io_map_uncached(hpet_phys, 1024));
    image_expect(h);
    if (!h) return;
    u32 period_fs = h[hpet_period];  // the capabilities register's high word
    io_unmap(const_cast<const u32*>(h));
    image_expect(period_fs > 0 && period_fs <= 100000000);
    if (!period_fs) return;
    // A second is 10^15 femtoseconds, so a period of 10,000,000 fs gives 100,000,000 Hz. The zero
    // test above has to return, since this divides by the period.
    u32 hz = u32(1000000000000000ull / period_fs);
    sfi_tables_forget();
    sfi_timers.count = 3;
    for (u32 i = 0; i < 3; i++) sfi_timers.entries[i] = {hpet_phys + i * soc_timer_register_size, hz, 0};
    soc_timers_reset();
    soc_timer_ops_install(&hpet_adapter);
    u32 khz = soc_tsc_calibrate();
    // The adapter is taken out before its mapping goes, so no installed callback is left with an
    // unmapped counter.
    soc_timer_ops_install(nullptr);
    if (adapter_clock.hpet) io_unmap(const_cast<const u32*>(adapter_clock.hpet));
    adapter_clock.hpet = nullptr;
    soc_timers_reset();
    sfi_tables_forget();
    log_printf(KERN_INFO "soc timer test: HPET at %u Hz gives %u kHz, the PIT gave %u kHz\n", hz, khz, tsc_clock_khz);
    image_expect(khz > 0);
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. At
    // 3,000,000 kHz a difference of up to 30,000 kHz passes.
    u32 diff = khz > tsc_clock_khz ? khz - tsc_clock_khz : tsc_clock_khz - khz;
    image_expect(u64(diff) * 100 <= tsc_clock_khz);
}

}  // namespace kern
