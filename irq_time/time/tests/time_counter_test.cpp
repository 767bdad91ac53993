// Time counters, clock comparison and the calendar conversion (against the C library's).
// The reference needs 64-bit time even in this 32-bit process.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "irq_time/time/time_counter.h"

namespace kern {
namespace {

u64 fake_cycles;
u64 read_fake(const cycle_counter*) { return fake_cycles; }

TEST(TimeCounter, WrapOfA32BitCounterAndOlderStamps) {
    const cycle_counter cc{read_fake, 0xffffffffull, 1u << 20, 20};   // 1 ns per cycle
    fake_cycles = 0xfffffff0;
    counter_time tc;
    counter_time_init(&tc, &cc, 5000);
    fake_cycles = 0x100000010ull;   // wrapped once: 0x20 cycles later
    EXPECT_EQ(counter_time_read(&tc), 5000u + 0x20);
    u64 last = tc.last_cycles;
    // Up to half the mask ahead is later; one more is taken as older.
    EXPECT_EQ(counter_cycles_to_time(&tc, last + (cc.mask >> 1)), tc.nanoseconds + (cc.mask >> 1));
    EXPECT_EQ(counter_cycles_to_time(&tc, last + (cc.mask >> 1) + 1),
              tc.nanoseconds - ((cc.mask >> 1) + 1));
    EXPECT_EQ(counter_cycles_to_time(&tc, last - 100), tc.nanoseconds - 100);
}

// A target clock whose reads go backwards (negative durations), or run at a set drift.
s64 target_now;
s64 target_step;
s64 read_target() {
    s64 v = target_now;
    target_now += target_step;
    return v;
}
u64 source_advance;
u64 read_source(const cycle_counter*) { return fake_cycles += source_advance; }

TEST(ClockCompare, NoValidSampleChangesNothing) {
    const cycle_counter cc{read_source, ~0ull, 1, 0};
    counter_time tc;
    fake_cycles = 0;
    source_advance = 10;
    counter_time_init(&tc, &cc, 0);
    clock_compare cmp{&tc, read_target, 8, 77, 5, 123};
    target_now = 1'000'000;
    target_step = -1;
    s64 off = 42;
    u64 src = 0;
    EXPECT_EQ(clock_compare_offset(&cmp, &off, &src), 0);
    EXPECT_EQ(off, 42);
    clock_compare_update(&cmp);
    EXPECT_EQ(cmp.offset, 77);
    EXPECT_EQ(cmp.skew, 5);
    EXPECT_EQ(cmp.last_update, 123u);
}

// A target that runs 1/1000 fast against the source and 1 ms ahead: f(c) = c + c/1000 + 1e6.
s64 drifting_target() {
    fake_cycles += 50;
    return s64(fake_cycles + fake_cycles / 1000 + 1'000'000);
}
u64 read_plain(const cycle_counter*) { return fake_cycles += 50; }

TEST(ClockCompare, OffsetSkewAndTransform) {
    const cycle_counter cc{read_plain, ~0ull, 1, 0};   // 1 ns per cycle
    counter_time tc;
    fake_cycles = 1'000'000;
    counter_time_init(&tc, &cc, 1'000'000);
    clock_compare cmp{&tc, drifting_target, 4, 0, 0, 0};
    clock_compare_update(&cmp);
    ASSERT_NE(cmp.last_update, 0u);
    EXPECT_EQ(cmp.skew, 0);
    EXPECT_NEAR(double(cmp.offset), double(cmp.last_update / 1000 + 1'000'000), 100.0);
    s64 first_offset = cmp.offset;
    // 9,999 ns or less of source time later: nothing changes.
    clock_compare_update(&cmp);
    EXPECT_EQ(cmp.offset, first_offset);
    // 10 ms later the offset grew by 10 us: skew 1e-3 x 2^30, weighted three quarters.
    fake_cycles += 10'000'000;
    clock_compare_update(&cmp);
    EXPECT_NEAR(double(cmp.offset - first_offset), 10'000.0, 2.0);
    EXPECT_NEAR(double(cmp.skew), 0.75 * double(1 << 30) / 1000, 300.0);
    // Transform: source + offset + (source - last) x skew / 2^30, toward zero, also before last.
    clock_compare t{&tc, drifting_target, 1, 10, -(s64(1) << 29), 1000};
    EXPECT_EQ(clock_compare_transform(&t, 3000), 3000 + 10 - 1000);
    EXPECT_EQ(clock_compare_transform(&t, 999), 999 + 10 + 0);   // -1 x -0.5 = 0.5 -> 0
    // A source far before the last update: the product wraps as an unsigned 64-bit value.
    clock_compare w{&tc, drifting_target, 1, 0, s64(1) << 40, ~0ull};
    EXPECT_EQ(clock_compare_transform(&w, 0), s64(u64(1) * (u64(1) << 40)) / (s64(1) << 30));
}

void expect_like_c_library(s64 seconds, s64 offset) {
    broken_down_time b{};
    seconds_to_broken_down_time(s32(seconds), s32(offset), &b);
    time_t t = time_t(seconds + offset);
    struct tm ref{};
    ASSERT_NE(gmtime_r(&t, &ref), nullptr);
    EXPECT_EQ(b.second, ref.tm_sec) << seconds << "+" << offset;
    EXPECT_EQ(b.minute, ref.tm_min);
    EXPECT_EQ(b.hour, ref.tm_hour);
    EXPECT_EQ(b.day, ref.tm_mday) << seconds << "+" << offset;
    EXPECT_EQ(b.month, ref.tm_mon);
    EXPECT_EQ(b.year, ref.tm_year) << seconds << "+" << offset;
    EXPECT_EQ(b.week_day, ref.tm_wday) << seconds << "+" << offset;
    EXPECT_EQ(b.year_day, ref.tm_yday);
}

TEST(Calendar, AgreesWithTheCLibrary) {
    static_assert(sizeof(time_t) == 8, "the reference needs 64-bit time");
    const s64 rows[][2] = {
        {0, 0},           {-1, 0},         {951782400, 0},        // 2000-02-29 00:00
        {951868799, 0},   {-2208988800ll + 0, 0},                  // 1900-01-01
        {2147483647, 0},  {-2147483647 - 1, 0},                    // the 32-bit ends (2038, 1901)
        {2147483647, 2147483647},  {-2147483647 - 1, -2147483647 - 1},   // offsets near 2^31
        {0, -2147483647 - 1}, {-86400, 86399}, {4107542400ll - 2147483648ll, 0},
    };
    for (const auto& r : rows)
        if (r[0] >= -2147483648ll && r[0] <= 2147483647) expect_like_c_library(r[0], r[1]);
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; i++) {
        s32 s = s32(rng());
        s32 o = i % 4 ? s32(rng() % 200000) - 100000 : s32(rng());
        expect_like_c_library(s, o);
    }
}

}  // namespace
}  // namespace kern
