// Clock event devices: conversions, programming and the minimum-delta back-off.
#include <gtest/gtest.h>

#include <vector>

#include "irq_time/time/clock_event.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/notifier.h"

namespace kern {
namespace {

std::vector<u32> programmed;
int fail_times;
int set_next_failing(u32 ticks, clock_event_unit*) {
    programmed.push_back(ticks);
    if (fail_times < 0) return -62;
    return fail_times-- > 0 ? -62 : 0;
}
s64 absolute_seen;
int set_next_time(s64 ns, clock_event_unit*) {
    absolute_seen = ns;
    return 0;
}
void set_mode_quiet(u32, clock_event_unit*) {}

clock_event_unit one_mhz_device() {
    clock_event_unit d{};
    d.set_next_event = set_next_failing;
    d.set_mode = set_mode_quiet;
    d.features = clock_event_feat_oneshot;
    d.max_delta_ticks = 0x7fffffff;
    d.min_delta_ticks = 1;
    d.name = "fake";
    clock_event_configure(&d, 1'000'000);
    d.mode = clock_event_oneshot;
    return d;
}

TEST(ClockEvent, DeltaConversionLimits) {
    clock_event_unit d = one_mhz_device();
    EXPECT_EQ(clock_event_delta_to_ns(0, &d), 1000);
    EXPECT_NEAR(double(clock_event_delta_to_ns(5000, &d)), 5e6, 1.0);
    clock_event_unit slow{};
    slow.multiplier = 1;
    slow.shift = 32;
    EXPECT_EQ(clock_event_delta_to_ns(0x80000000u, &slow), clock_event_never);   // 2^63 ns
}

TEST(ClockEvent, ProgrammingConvertsAndBacksOff) {
    time_keeping_start(&tick_clock_source, {0, 0});
    u64 saved_ticks = tick_count;
    tick_count = tick_count + 100;   // one second of monotonic time
    clock_event_unit d = one_mhz_device();
    s64 now = mono_time_ns();
    ASSERT_EQ(now, 1'000'000'000);
    programmed.clear();
    fail_times = 0;
    EXPECT_EQ(clock_event_program(&d, now + 2'000'000, false), 0);
    ASSERT_EQ(programmed.size(), 1u);
    EXPECT_NEAR(double(programmed[0]), 2000.0, 1.0);
    EXPECT_EQ(clock_event_program(&d, now - 1, false), -62);   // past, not forced
    EXPECT_EQ(clock_event_program(&d, -5, true), -62);

    // Forced into the past with a device that always fails: 1000 -> 5000 -> 7500 -> ... ->
    // 10 ms, three tries at each, then -62 with no event.
    d.min_delta_ns = 1000;
    programmed.clear();
    fail_times = -1;
    EXPECT_EQ(clock_event_program(&d, now - 1, true), -62);
    EXPECT_EQ(d.min_delta_ns, 10'000'000);
    EXPECT_EQ(d.next_event, clock_event_never);
    std::vector<s64> steps{1000, 5000};
    while (steps.back() < 10'000'000) steps.push_back(std::min<s64>(steps.back() * 3 / 2, 10'000'000));
    EXPECT_EQ(programmed.size(), steps.size() * 3);
    EXPECT_EQ(d.retries, u32(steps.size() * 3));

    // A shut-down device keeps the expiry and is not touched; a time-based one gets it as is.
    programmed.clear();
    d.mode = clock_event_shutdown;
    EXPECT_EQ(clock_event_program(&d, now + 777, false), 0);
    EXPECT_EQ(d.next_event, now + 777);
    EXPECT_TRUE(programmed.empty());
    clock_event_unit k = one_mhz_device();
    k.features |= clock_event_feat_ktime;
    k.set_next_time = set_next_time;
    EXPECT_EQ(clock_event_program(&k, 3, false), 0);
    EXPECT_EQ(absolute_seen, 3);
    tick_count = saved_ticks;
}

// Listeners join the device chain by priority, beside the tick layer's block (priority 0): a
// higher one runs first and may stop the walk before the lower ones.
std::vector<int> heard;
bool first_stops;
int listen_high(notify_block*, unsigned long code, void* arg) {
    if (code != clock_event_notice_broadcast_exit || arg != &heard) return notify_done;
    heard.push_back(10);
    return first_stops ? notify_stop : notify_ok;
}
int listen_low(notify_block*, unsigned long code, void* arg) {
    if (code == clock_event_notice_broadcast_exit && arg == &heard) heard.push_back(-5);
    return notify_done;
}

TEST(ClockEvent, NotifierListenersRunByPriorityAndMayStopTheWalk) {
    static notify_block high = {listen_high, nullptr, 10}, low = {listen_low, nullptr, -5};
    static bool added = false;
    if (!added) {
        EXPECT_EQ(clock_event_notifier_add(&low), 0);
        EXPECT_EQ(clock_event_notifier_add(&high), 0);
        added = true;
    }
    // Broadcast exit with the tick layer's broadcast off on this CPU changes nothing there.
    heard.clear();
    first_stops = true;
    clock_event_state_notice(clock_event_notice_broadcast_exit, &heard);
    EXPECT_EQ(heard, (std::vector<int>{10}));
    heard.clear();
    first_stops = false;
    clock_event_state_notice(clock_event_notice_broadcast_exit, &heard);
    EXPECT_EQ(heard, (std::vector<int>{10, -5}));
}

}  // namespace
}  // namespace kern
