// TSC calibration against a fake PIT channel 2 driven by the fake counter, with disturbances,
// and the scheduler clock's scaling.
#include <gtest/gtest.h>

#include "base/host/hw_fake.h"
#include "sched/core/clock.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/clocks/tsc.h"

namespace kern {
namespace {

// PIT channel 2 in mode 0: counts down from the loaded value at 1,193,182 Hz of counter time.
struct fake_pit {
    u64 hz = 2'000'000'000;        // the counter's rate
    u32 port_cost = 1500;          // cycles one port access takes
    u64 loaded_at = 0;
    u32 loaded = 0;
    int load_bytes = 0;
    bool read_high = false;
    u8 port61 = 0;
    u64 gap_at_access = ~0ull;     // an SMI: a jump of the counter at this port access
    u64 gap_cycles = 0;
    u64 accesses = 0;
};
fake_pit pit;

void port_time() {
    hw_fake().tsc += pit.port_cost;
    if (++pit.accesses == pit.gap_at_access) hw_fake().tsc += pit.gap_cycles;
}
s64 pit_elapsed() { return s64((hw_fake().tsc - pit.loaded_at) * pit_input_hz / pit.hz); }

u8 pit_reader(u16 port, int) {
    port_time();
    if (port == 0x61) return u8(pit.port61 | (pit_elapsed() >= s64(pit.loaded) ? 0x20 : 0));
    if (port == 0x42) {
        u16 count = u16(s64(pit.loaded) - pit_elapsed());
        bool hi = pit.read_high;
        pit.read_high = !pit.read_high;
        return hi ? u8(count >> 8) : u8(count);
    }
    return 0;
}
void pit_writer(u16 port, u32 v, int) {
    port_time();
    if (port == 0x61) pit.port61 = u8(v & 0x0f);   // the output bit is read-only
    if (port == 0x43 && v == 0xb0) {
        pit.load_bytes = 0;
        pit.loaded = 0;
        pit.read_high = false;
    }
    if (port == 0x42) {
        pit.loaded |= (v & 0xff) << (8 * pit.load_bytes);
        if (++pit.load_bytes == 2) pit.loaded_at = hw_fake().tsc;
    }
}

class TscTest : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        pit = {};
        hw_fake().tsc_step = 40;
        hw_fake().port_reader = pit_reader;
        hw_fake().port_writer = pit_writer;
    }
    void TearDown() override {
        hw_fake_reset();
        tsc_unusable = 1;
    }
};

TEST_F(TscTest, QuickCalibrationMeasuresTheRate) {
    for (u64 gap_at : {~0ull, 50ull, 3000ull}) {   // undisturbed, then SMIs early and late
        SetUp();
        pit.gap_at_access = gap_at;
        pit.gap_cycles = 300'000;
        u32 khz = tsc_calibrate_quick();
        EXPECT_NEAR(double(khz), 2'000'000.0, 2'000.0) << gap_at;
    }
}

TEST_F(TscTest, SlowCalibrationDropsDisturbedPasses) {
    pit.hz = 1'500'000'000;
    u32 khz = tsc_calibrate_slow();
    EXPECT_NEAR(double(khz), 1'500'000.0, 1'500.0);
    // A disturbance in every pass (one read 11 times slower than the fastest): no value.
    SetUp();
    pit.port_cost = 1500;
    hw_fake().port_reader = [](u16 port, int w) -> u8 {
        if (port == 0x61 && pit.accesses % 3000 == 2000) hw_fake().tsc += 11 * 1600;
        return pit_reader(port, w);
    };
    EXPECT_EQ(tsc_calibrate_slow(), 0u);
}

TEST_F(TscTest, FailedCalibrationLeavesTheCounterUnusable) {
    // A PIT that never counts: both calibrations fail.
    hw_fake().port_reader = [](u16, int) -> u8 {
        port_time();
        return 0xff;
    };
    tsc_boot_setup();
    EXPECT_EQ(tsc_unusable, 1u);
}

TEST(TscClock, ScaleAndRescaleWithoutJump) {
    EXPECT_EQ(tsc_cycles_to_ns(u64(1) << 40, 1000, 7), (u64(1) << 30) * 1000 + 7);
    EXPECT_EQ(tsc_cycles_to_ns(0x3ff, 1024, 0), 0x3ffu);
    hw_fake_reset();
    hw_fake().tsc = 123'456'789'000ull;
    hw_fake().tsc_step = 0;   // one instant
    EXPECT_EQ(tsc_read_raw(), 123'456'789'000ull);
    tsc_unusable = 0;
    per_cpu(tsc_ns_scale, 0) = 1024000000u / 1'000'000;   // 1 GHz
    per_cpu(tsc_ns_offset, 0) = 5;
    u64 before = tsc_sched_clock_ns();
    tsc_rescale_cpu(2'000'000, 0);                         // 2 GHz
    EXPECT_EQ(per_cpu(tsc_ns_scale, 0), 512u);
    EXPECT_EQ(tsc_sched_clock_ns(), before);
    hw_fake().tsc += 2'000'000;                            // 1 ms at 2 GHz
    EXPECT_EQ(tsc_sched_clock_ns(), before + 1'000'000);
    tsc_unusable = 1;
    hw_fake_reset();
}

// One sequence, since the reference values are taken once: scaling happens before a rise and
// after a fall (so the delay loops are never too short), from the first values seen; a
// constant-rate counter is left alone. The first change followed the boot CPU's loops, so its
// value is the one every later change scales.
TEST(TscClock, FrequencyChangesRescaleFromTheFirstValuesSeen) {
    hw_fake_reset();
    hw_fake().tsc_step = 0;
    tsc_unusable = 0;
    u32 saved_khz = tsc_clock_khz;
    cpu_descriptor& cpu0 = per_cpu(percpu_cpu_info, 0);
    cpu_descriptor saved_cpu = cpu0, saved_boot = boot_cpu_info;
    cpu0.features[3] |= 1u << 8;
    tsc_clock_khz = 1'000'000;
    cpu_frequency_change up{0, 1'000'000, 2'000'000, 0};
    EXPECT_EQ(tsc_frequency_apply(nullptr, cpu_frequency_before, &up), 0);
    EXPECT_EQ(tsc_clock_khz, 1'000'000u) << "a constant-rate counter keeps its rate";
    cpu0.features[3] &= ~(1u << 8);
    cpu0.loops_per_tick = 50'000;
    boot_cpu_info.loops_per_tick = 70'000;
    tsc_marked_unstable = 0;
    scheduler_clock_stable = 1;
    struct step { unsigned long event; u32 from, to, flags, khz, loops, boot_loops; bool unstable; };
    const step steps[] = {
        {cpu_frequency_after, 1'000'000, 2'000'000, cpu_frequency_constant_loops, 1'000'000, 50'000, 70'000, false},
        {cpu_frequency_before, 1'000'000, 2'000'000, cpu_frequency_constant_loops, 2'000'000, 50'000, 140'000, false},
        {cpu_frequency_before, 2'000'000, 500'000, 0, 2'000'000, 50'000, 140'000, false},
        {cpu_frequency_after, 2'000'000, 500'000, 0, 500'000, 35'000, 140'000, true},
        {cpu_frequency_resume, 500'000, 1'000'000, 0, 1'000'000, 70'000, 140'000, true},
    };
    for (const step& s : steps) {
        cpu_frequency_change c{0, s.from, s.to, s.flags};
        EXPECT_EQ(tsc_frequency_apply(nullptr, s.event, &c), 0);
        EXPECT_EQ(tsc_clock_khz, s.khz) << s.event << " " << s.to;
        EXPECT_EQ(cpu0.loops_per_tick, s.loops) << s.event << " " << s.to;
        EXPECT_EQ(boot_cpu_info.loops_per_tick, s.boot_loops) << s.event << " " << s.to;
        EXPECT_EQ(tsc_marked_unstable, u32(s.unstable)) << s.event << " " << s.to;
        EXPECT_EQ(per_cpu(tsc_ns_scale, 0), 1024000000u / s.khz);
    }
    cpu0 = saved_cpu;
    boot_cpu_info = saved_boot;
    tsc_clock_khz = saved_khz;
    tsc_marked_unstable = 0;
    scheduler_clock_stable = 0;
    tsc_unusable = 1;
    hw_fake_reset();
}

// Resume goes on from the value saved at suspend on every CPU, whatever the counter did.
TEST(TscClock, SuspendAndResumeContinueTheSchedulerClock) {
    hw_fake_reset();
    hw_fake().tsc_step = 0;
    tsc_unusable = 0;
    scheduler_clock_stable = 1;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        per_cpu(tsc_ns_scale, cpu) = 1024;   // 1 GHz
        per_cpu(tsc_ns_offset, cpu) = 0;
    }
    hw_fake().tsc = 9'000'000'000ull;
    tsc_sched_clock_save();
    EXPECT_EQ(tsc_suspend_ns, 9'000'000'000ull);
    hw_fake().tsc = 1'000;   // the counter was reset while suspended
    tsc_sched_clock_restore();
    EXPECT_EQ(tsc_sched_clock_ns(), 9'000'000'000ull);
    for (int cpu = 1; cpu < max_cpus; cpu++) EXPECT_EQ(per_cpu(tsc_ns_offset, cpu), per_cpu(tsc_ns_offset, 0));
    scheduler_clock_stable = 0;
    hw_fake().tsc = 5;
    tsc_sched_clock_save();
    EXPECT_EQ(tsc_suspend_ns, 9'000'000'000ull) << "an unstable clock is not saved";
    tsc_unusable = 1;
    hw_fake_reset();
}

}  // namespace
}  // namespace kern
