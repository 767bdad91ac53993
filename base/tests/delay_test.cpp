#include <gtest/gtest.h>

#include "base/delay.h"
#include "base/host/hw_fake.h"

namespace kern {
namespace {

// The fake counter advances tsc_step per read; a delay must last at least the ticks asked.
TEST(delay, waits_at_least_the_requested_ticks) {
    struct {
        u32 khz, us;
        u64 min_ticks;
    } cases[] = {
        {tsc_khz_default, 1, 3000},
        {1000, 1, 1},             // rounds up: never shorter than asked
        {2000000, 5000, 10000000},
        {4000000, 2000000, 8000000000ull},  // us * kHz beyond 32 bits
        {1000, 0, 0},
    };
    u32 saved = tsc_khz;
    for (auto& c : cases) {
        SCOPED_TRACE(c.us);
        hw_fake().tsc = 0xffffffffffff0000ull;  // across the counter wrap
        hw_fake().tsc_step = c.min_ticks > 1000000 ? 1000 : 1;
        tsc_khz = c.khz;
        u64 start = hw_fake().tsc;
        delay_us(c.us);
        EXPECT_GE(hw_fake().tsc - start, c.min_ticks);
        EXPECT_LE(hw_fake().tsc - start, c.min_ticks + 3 * hw_fake().tsc_step);
    }
    tsc_khz = saved;
    hw_fake().tsc_step = 1;
}

}  // namespace
}  // namespace kern
