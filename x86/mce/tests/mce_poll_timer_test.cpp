// The poll timer against a tick clock the test advances: its start, its interval halving while
// polls find events and doubling back to the check interval, stopping, and the settings that
// restart it.
#include <gtest/gtest.h>

#include "core/tests/identity_fixture.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/run_queue.h"
#include "x86/mce/tests/mce_fixture.h"

namespace kern {
namespace {

class McePollTimer : public ::testing::Test {
protected:
    u64 saved_ticks = tick_count;
    u32 saved_online = cpu_online_word;
    void SetUp() override {
        mce_model_reset(4, true);
        tick_count = 100000;
        cpu_online_word = 1;
        wheel_base_init(0);
    }
    void TearDown() override {
        timer_cancel(&this_cpu(mce_poll_timer));
        tick_count = saved_ticks;
        cpu_online_word = saved_online;
        wheel_base_init(0);
        mce_check_interval_s = 300;
        log_set_sink(nullptr);
        hw_fake_reset();
        mce_bank_count = 0;
        mce_available = 0;
    }
    wheel_timer* timer() { return &this_cpu(mce_poll_timer); }
    u32 now() { return u32(tick_count); }
};

TEST_F(McePollTimer, interval_halves_while_events_come_and_doubles_back) {
    mce_check_interval_s = 4;
    this_cpu(mce_polled_banks) = 0xf;
    mce_poll_timer_start();
    ASSERT_TRUE(timer_pending(timer()));
    EXPECT_EQ(this_cpu(mce_poll_interval), 400u);
    EXPECT_GE(s32(timer()->expiry - now()), 300);
    EXPECT_LE(s32(timer()->expiry - now()), 500);
    struct step {
        bool error;
        u32 interval;
    } steps[] = {
        {true, 200}, {true, 100}, {true, 50}, {true, 25}, {true, 12}, {true, 6}, {true, 3}, {true, 1},
        {true, 1},   {false, 2},  {false, 4}, {false, 8}, {false, 16}, {false, 32}, {false, 64},
        {false, 128}, {false, 256}, {false, 400}, {false, 400},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.interval);
        if (s.error) mce_inject(0, 3, st_corrected);
        timer_cancel(timer());   // the timer has fired
        tick_count = tick_count + 7;
        mce_poll_timer_fn(0);
        EXPECT_EQ(this_cpu(mce_poll_interval), s.interval);
        EXPECT_TRUE(timer_pending(timer()));
        EXPECT_EQ(timer()->expiry, now() + s.interval);
        EXPECT_EQ(mce_status_of(0, 3), 0u);
        mce_log = {};
    }
}

TEST_F(McePollTimer, start_conditions_and_stop) {
    mce_check_interval_s = 0;
    mce_poll_timer_start();
    EXPECT_FALSE(timer_pending(timer()));
    mce_check_interval_s = 2;
    mce_ignore_corrected = 1;
    mce_poll_timer_start();
    EXPECT_FALSE(timer_pending(timer()));
    mce_ignore_corrected = 0;
    mce_poll_timer_start();
    EXPECT_TRUE(timer_pending(timer()));
    mce_poll_timer_start();   // a restart re-arms the same timer
    EXPECT_TRUE(timer_pending(timer()));
    mce_poll_timers_stop_all();
    EXPECT_FALSE(timer_pending(timer()));
}

// Settings need the administration capability and a whole number; anything else changes
// nothing.
class MceSettings : public identity_test {
protected:
    u32 saved_online = cpu_online_word;
    cpu_descriptor saved_cpu = this_cpu(percpu_cpu_info);
    void SetUp() override {
        identity_test::SetUp();
        mce_model_reset(4, true);
        this_cpu(percpu_cpu_info).features[0] |= 1u << 7 | 1u << 14;   // machine checks usable
        cpu_online_word = 1;
        wheel_base_init(0);
        // CPU 0 as its start-up leaves it: the stores stop and restart its poll timer, which
        // an earlier test may or may not have set up.
        mce_poll_timer_start();
    }
    void TearDown() override {
        timer_cancel(&this_cpu(mce_poll_timer));
        cpu_online_word = saved_online;
        mce_check_interval_s = 300;
        mce_tolerance = 1;
        mce_ignore_corrected = 0;
        mce_corrected_irq_off = 0;
        this_cpu(percpu_cpu_info) = saved_cpu;
        log_set_sink(nullptr);
        hw_fake_reset();
        mce_bank_count = 0;
        mce_available = 0;
        identity_test::TearDown();
    }
};

TEST_F(MceSettings, stores) {
    struct store_case {
        int (*store)(const char*);
        const char* text;
        int result;
    } cases[] = {
        {mce_tolerance_store, "2\n", 0},           {mce_tolerance_store, "0x2", -22},
        {mce_tolerance_store, "two", -22},         {mce_tolerance_store, "", -22},
        {mce_check_interval_store, "60", 0},       {mce_check_interval_store, "0x3c", 0},
        {mce_check_interval_store, "42949672", 0}, {mce_check_interval_store, "42949673", -22},
        {mce_check_interval_store, "-1", -22},     {mce_check_interval_store, "0x1g", -22},
        {mce_check_interval_store, "18446744073709551616", -22},
        {mce_ignore_corrected_store, "x", -22},    {mce_corrected_irq_off_store, "1 2", -22},
    };
    for (const store_case& c : cases) {
        SCOPED_TRACE(c.text);
        s32 tol = mce_tolerance;
        u32 interval = mce_check_interval_s;
        EXPECT_EQ(c.store(c.text), c.result);
        if (c.result) {
            EXPECT_EQ(mce_tolerance, tol);
            EXPECT_EQ(mce_check_interval_s, interval);
        }
    }
    EXPECT_EQ(mce_tolerance, 2);
    EXPECT_EQ(mce_check_interval_s, 42949672u);
    // A new interval restarts the timer with it.
    EXPECT_EQ(mce_check_interval_store("5"), 0);
    EXPECT_TRUE(timer_pending(&this_cpu(mce_poll_timer)));
    EXPECT_EQ(this_cpu(mce_poll_interval), 500u);
    // Bank control: a 64-bit value for a bank that exists, written to the bank at once.
    EXPECT_EQ(mce_bank_control_store(1, "0xff00000000000001"), 0);
    EXPECT_EQ(mce_banks[1].control, 0xff00000000000001ull);
    EXPECT_EQ(hw_fake().msr_file[0][mce_bank_ctl_msr(1)], 0xff00000000000001ull);
    EXPECT_EQ(mce_bank_control_store(4, "1"), -22);
    EXPECT_EQ(mce_bank_control_store(1, "1z"), -22);
    EXPECT_EQ(mce_banks[1].control, 0xff00000000000001ull);
    // Ignoring corrected errors stops the poll timer; switching it back restarts it.
    EXPECT_EQ(mce_ignore_corrected_store("1"), 0);
    EXPECT_EQ(mce_ignore_corrected, 1u);
    EXPECT_FALSE(timer_pending(&this_cpu(mce_poll_timer)));
    EXPECT_EQ(mce_ignore_corrected_store("0"), 0);
    EXPECT_TRUE(timer_pending(&this_cpu(mce_poll_timer)));
    EXPECT_EQ(mce_corrected_irq_off_store("7"), 0);
    EXPECT_EQ(mce_corrected_irq_off, 1u);
}

TEST_F(MceSettings, stores_need_the_capability) {
    become(1000, 1000, false);
    EXPECT_EQ(mce_tolerance_store("0"), -1);
    EXPECT_EQ(mce_check_interval_store("1"), -1);
    EXPECT_EQ(mce_bank_control_store(0, "0"), -1);
    EXPECT_EQ(mce_ignore_corrected_store("1"), -1);
    EXPECT_EQ(mce_corrected_irq_off_store("1"), -1);
    EXPECT_EQ(mce_tolerance, 1);
    EXPECT_EQ(mce_check_interval_s, 300u);
    EXPECT_EQ(mce_banks[0].control, ~0ull);
    EXPECT_EQ(mce_ignore_corrected, 0u);
}

}  // namespace
}  // namespace kern
