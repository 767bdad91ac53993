// The lockup watchdog's measure on a fake clock, driven tick by tick as its timer and its
// counter would drive it: the soft-lockup limit of twice the threshold, one report per
// episode, touches restarting the measure, and the hard-lockup check of the counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/host/testing/kernel_stack.h"
#include "base/log.h"
#include "core/kernel/setting.h"
#include "core/log/taint.h"
#include "memory/host/testing/fake_node.h"
#include "sched/host/host_cpus.h"
#include "services/lockup_detector.h"

namespace kern {
namespace {

std::string captured;

int write(tunable_entry* e, const char* text) {
    size_t len = strlen(text);
    u64 pos = 0;
    return e->handler(e, 1, const_cast<char*>(text), &len, &pos);
}
void capture(const char* text, size_t len) { captured.append(text, len); }

u32 count(const char* what) {
    u32 n = 0;
    for (size_t at = captured.find(what); at != std::string::npos; at = captured.find(what, at + 1)) n++;
    return n;
}

// The clock in units of the stamps (2^30 ns).
u64 fake_units;
u64 fake_clock() { return fake_units << 30; }

class lockup_watchdog_test : public fake_node_test {
protected:
    void SetUp() override {
        fake_node_test::SetUp();
        std::memset(lockup_watch, 0, sizeof lockup_watch);
        lockup_clock_ns = fake_clock;
        fake_units = 100;
        watchdog_threshold = 1;
        watchdog_enabled = 1;
        soft_lockup_panic = hard_lockup_panic = 0;
        captured.clear();
        log_set_sink(capture);
    }
    void TearDown() override {
        log_set_sink(nullptr);
        lockup_clock_ns = clock_local_ns_default;
        watchdog_threshold = watchdog_threshold_most;
        watchdog_enabled = 1;
        fake_node_test::TearDown();
    }
    static u64 (*clock_local_ns_default)();
    // Runs fn as CPU 0's task, which may read host buffers as user memory.
    template <typename F>
    static void on_cpu0(F&& fn) {
        run_on_kernel_stack([&] { host_cpus_run_each(1, [&](int) { fn(); }); }, {0xffffffffu, 0});
    }
    // The watchdog thread got to run now.
    static void thread_runs() { soft_lockup_stamp_now(); }
    static u32 soft_reports() { return count("soft lockup on CPU 0:"); }
    static void ticks_until(u64 units) {
        while (fake_units < units) {
            fake_units++;
            lockup_watchdog_tick();
        }
    }
};
u64 (*lockup_watchdog_test::clock_local_ns_default)() = lockup_clock_ns;

// Stamped at 100, the CPU is locked up only once the clock is more than 2 x threshold ahead:
// reported once, however long it lasts; when the thread runs again the next tick clears the
// warned flag, so a new episode is reported again.
TEST_F(lockup_watchdog_test, a_spin_past_twice_the_threshold_is_reported_once_per_episode) {
    on_cpu0([&] {
        for (s32 threshold : {1, 10, 60}) {
            SCOPED_TRACE(threshold);
            captured.clear();
            std::memset(lockup_watch, 0, sizeof lockup_watch);
            watchdog_threshold = threshold;
            fake_units = 100;
            lockup_watchdog_tick();   // touched at the start: only stamps
            EXPECT_EQ(lockup_watch[0].soft_stamp, 100u);
            ticks_until(100 + 2 * u64(threshold));
            EXPECT_EQ(soft_reports(), 0u) << captured;
            ticks_until(100 + 2 * u64(threshold) + 1);
            EXPECT_EQ(soft_reports(), 1u);
            EXPECT_NE(captured.find("stuck for " + std::to_string(2 * threshold + 1) + " s"), std::string::npos);
            ticks_until(100 + 5 * u64(threshold) + 3);
            EXPECT_EQ(soft_reports(), 1u);
            thread_runs();
            lockup_watchdog_tick();
            EXPECT_EQ(lockup_watch[0].soft_warned, 0);
            ticks_until(fake_units + 2 * u64(threshold) + 1);
            EXPECT_EQ(soft_reports(), 2u);
        }
    });
}

// Each touch restarts the measure: the next tick re-stamps instead of checking.
TEST_F(lockup_watchdog_test, touches_restart_the_measure) {
    on_cpu0([&] {
        void (*touches[])() = {soft_lockup_touch, soft_lockup_touch_sync, soft_lockup_touch_all,
                               lockup_detectors_touch};
        for (auto touch : touches) {
            captured.clear();
            thread_runs();
            fake_units += 10;   // a long legitimate pause
            touch();
            EXPECT_EQ(lockup_watch[0].soft_stamp, 0u);
            lockup_watchdog_tick();
            EXPECT_EQ(lockup_watch[0].soft_stamp, u32(fake_units));
            EXPECT_EQ(lockup_watch[0].soft_resync, 0);
            EXPECT_EQ(soft_reports(), 0u) << captured;
        }
    });
}

// A hard-lockup warning since the last call (a warning taints the kernel): the taint is
// cleared again for the next.
bool warned_since() {
    bool w = taint_flag_test(taint_warning);
    taint_bits = 0;
    return w;
}

// The counter's check: a timer that ticked in between saves the count; one that did not is a
// hard lockup, warned once per episode; the first overflow after a touch never reports (it
// only clears the touch), on every CPU while the watchdog is enabled.
TEST_F(lockup_watchdog_test, the_hard_check_reports_a_stopped_timer_once) {
    u32 saved_taint = taint_bits;
    on_cpu0([&] {
        warned_since();
        lockup_watchdog_tick();
        hard_lockup_check(nullptr, nullptr, nullptr);
        EXPECT_EQ(lockup_watch[0].timer_ticks_saved, 1u);
        EXPECT_FALSE(warned_since());
        hard_lockup_check(nullptr, nullptr, nullptr);
        EXPECT_TRUE(warned_since());
        EXPECT_EQ(lockup_watch[0].hard_warned, 1);
        hard_lockup_check(nullptr, nullptr, nullptr);
        EXPECT_FALSE(warned_since());
        lockup_watchdog_tick();
        hard_lockup_check(nullptr, nullptr, nullptr);
        EXPECT_EQ(lockup_watch[0].hard_warned, 0);

        lockup_detectors_touch();
        for (int cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(lockup_watch[cpu].hard_touched, 1) << cpu;
        hard_lockup_check(nullptr, nullptr, nullptr);   // no tick since: would report untouched
        EXPECT_EQ(lockup_watch[0].hard_touched, 0);
        EXPECT_FALSE(warned_since());
        hard_lockup_check(nullptr, nullptr, nullptr);
        EXPECT_TRUE(warned_since());

        watchdog_enabled = 0;
        lockup_watch[1].hard_touched = 0;
        lockup_detectors_touch();
        EXPECT_EQ(lockup_watch[1].hard_touched, 0);
    });
    taint_bits = saved_taint;
}

// Out-of-range writes are refused and change nothing; a threshold of 0 stops the watchdog.
TEST_F(lockup_watchdog_test, settings_refuse_bad_values_and_a_zero_threshold_stops) {
    on_cpu0([&] {
        auto entry = [](const char* name) {
            tunable_entry* e = watchdog_table;
            while (e->name && strcmp(e->name, name)) e++;
            return e;
        };
        struct row {
            const char* name;
            const char* text;
        } bad[] = {{"watchdog_threshold", "61"},  {"watchdog_threshold", "-1"}, {"watchdog_enabled", "2"},
                   {"watchdog_enabled", "-1"},    {"soft_lockup_panic", "2"},   {"hard_lockup_panic", "-1"}};
        for (const row& r : bad) {
            tunable_entry* e = entry(r.name);
            ASSERT_TRUE(e->name) << r.name;
            EXPECT_EQ(write(e, r.text), -einval) << r.name << " " << r.text;
        }
        EXPECT_EQ(watchdog_threshold, 1);
        EXPECT_EQ(watchdog_enabled, 1);
        EXPECT_EQ(write(entry("watchdog_threshold"), "0"), 0);
        EXPECT_EQ(watchdog_enabled, 0);
    });
}

}  // namespace
}  // namespace kern
