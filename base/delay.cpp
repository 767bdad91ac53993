#include "base/delay.h"

#include "base/hw.h"

namespace kern {

u32 tsc_khz = tsc_khz_default;

void delay_us(u32 us) {
    // Ticks = us * kHz / 1000, rounded up, in 64 bits (us * kHz overflows 32 bits).
    u64 ticks = (u64(us) * __atomic_load_n(&tsc_khz, __ATOMIC_RELAXED) + 999) / 1000;
    u64 start = tsc_read();
    // Unsigned difference: correct across a counter wrap.
    while (tsc_read() - start < ticks) cpu_relax();
}

}  // namespace kern
