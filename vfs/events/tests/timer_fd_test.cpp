/*
 * Drives timer descriptors under a clock the tests move by hand, covering input checks, one-shot
 * and interval counting, blocked reads and cancellation when the wall clock is set. SetUp replaces
 * the clock and offset hooks with functions that return two globals. Moving the fake time does not
 * fire a timer, so a test takes the timer off its queue, advances the time and calls the expiry
 * routine itself. What was counted is then seen through read, poll and the setting calls.
 */
#include "vfs/events/timer_fd.h"

#include "irq_time/time/timekeeping.h"
#include "vfs/events/tests/events_fixture.h"

namespace kern {
namespace {

// Globals because the hooks are plain function pointers, and a lambda that captures anything
// cannot become one.
s64 fake_now;
s64 fake_offset;

class timer_fd_test : public events_test {
protected:
    void SetUp() override {
        events_test::SetUp();
        precise_cpu_base_init(0);
        fake_now = 100 * ns_per_second;
        fake_offset = 5;
        saved_now = timer_fd_clock_now;
        saved_offset = timer_fd_mono_offset;
        // The clock id is ignored, so realtime and monotonic timers read the same fake time.
        timer_fd_clock_now = [](int) { return fake_now; };
        timer_fd_mono_offset = [] { return fake_offset; };
    }
    void TearDown() override {
        events_test::TearDown();
        timer_fd_clock_now = saved_now;
        timer_fd_mono_offset = saved_offset;
    }
    s64 (*saved_now)(int) = nullptr;
    s64 (*saved_offset)() = nullptr;
    timer_fd_context* ctx(int fd) { return static_cast<timer_fd_context*>(file_of(fd)->private_data); }
    // Each use has its own place in the user page: the new setting at 1024, the old one at 1100,
    // the result of a setting read at 1200, while reads of the count use the start.
    long arm(int fd, u32 flags, timer_fd_setting v, bool want_old = false) {
        std::memcpy(user_good + 1024, &v, sizeof(v));
        return timer_fd_settime_call(fd, flags, reinterpret_cast<timer_fd_setting*>(user_good + 1024),
                                     want_old ? reinterpret_cast<timer_fd_setting*>(user_good + 1100) : nullptr);
    }
    timer_fd_setting old() {
        timer_fd_setting v;
        std::memcpy(&v, user_good + 1100, sizeof(v));
        return v;
    }
    timer_fd_setting setting(int fd) {
        EXPECT_EQ(timer_fd_gettime_call(fd, reinterpret_cast<timer_fd_setting*>(user_good + 1200)), 0);
        timer_fd_setting v;
        std::memcpy(&v, user_good + 1200, sizeof(v));
        return v;
    }
};

TEST_F(timer_fd_test, creation_and_arming_refuse_bad_input) {
    EXPECT_EQ(timer_fd_create_call(2, 0), -22);
    EXPECT_EQ(timer_fd_create_call(1, 0x1), -22);
    int fd = int(timer_fd_create_call(1, 0x800));
    ASSERT_GE(fd, 0);
    struct {
        u32 flags;
        // The values are interval seconds, interval nanoseconds, value seconds, value nanoseconds:
        // {0, 0, 1, 0} is one shot after a second.
        timer_fd_setting v;
    } bad[] = {
        {4, {0, 0, 1, 0}},
        {0, {0, 0, -1, 0}},
        {0, {0, 0, 0, 1000000000}},
        {0, {0, 0, 1, -1}},   // negative nanoseconds
        {0, {0, -5, 1, 0}},   // in the interval too
        {0, {-1, 0, 1, 0}},
    };
    for (auto& b : bad) {
        SCOPED_TRACE(b.v.value_nanoseconds);
        EXPECT_EQ(arm(fd, b.flags, b.v), -22);
    }
    // The refused settings never reached the timer, which still has the zero expiry of a disarmed
    // one.
    EXPECT_EQ(ctx(fd)->timer.expiry_ns, 0);
    EXPECT_EQ(timer_fd_settime_call(fd, 0, reinterpret_cast<timer_fd_setting*>(user_bad), nullptr), -14);
    EXPECT_EQ(arm(99, 0, {0, 0, 1, 0}), -9);
    int other = open_at(0, 0, file_mode_read);
    EXPECT_EQ(arm(other, 0, {0, 0, 1, 0}), -22);
    EXPECT_EQ(timer_fd_gettime_call(other, reinterpret_cast<timer_fd_setting*>(user_good)), -22);
    EXPECT_EQ(read_fd(fd, 7), -22);
}

TEST_F(timer_fd_test, a_zero_value_stays_disarmed) {
    int fd = int(timer_fd_create_call(1, 0x800));
    EXPECT_EQ(arm(fd, 0, {0, 0, 0, 0}), 0);
    EXPECT_FALSE(precise_timer_queued(&ctx(fd)->timer));
    EXPECT_EQ(read_fd(fd, 8), -11);
    EXPECT_EQ(poll_of(fd), 0u);
    timer_fd_setting s = setting(fd);
    EXPECT_EQ(s.value_seconds, 0);
    EXPECT_EQ(s.value_nanoseconds, 0);
}

TEST_F(timer_fd_test, one_shot_expiry_reads_as_one) {
    int fd = int(timer_fd_create_call(1, 0x800));
    EXPECT_EQ(arm(fd, 0, {0, 0, 1, 500000000}), 0);
    EXPECT_TRUE(precise_timer_queued(&ctx(fd)->timer));
    // Armed at 100 s for 1.5 s, it is due at 101.5 s. With the clock moved on by 0.4 s, 1.1 s is
    // left.
    EXPECT_EQ(ctx(fd)->timer.expiry_ns, fake_now + 1500000000);
    fake_now += 400000000;
    timer_fd_setting s = setting(fd);
    EXPECT_EQ(s.value_seconds, 1);
    EXPECT_EQ(s.value_nanoseconds, 100000000);
    // Re-arming reports what was left.
    EXPECT_EQ(arm(fd, 0, {0, 0, 2, 0}, true), 0);
    EXPECT_EQ(old().value_seconds, 1);
    EXPECT_EQ(old().value_nanoseconds, 100000000);
    // Leaves the timer in the state a real expiry would, no longer queued, before its routine is
    // called by hand.
    precise_timer_cancel(&ctx(fd)->timer);
    timer_fd_expired(&ctx(fd)->timer);
    EXPECT_EQ(poll_of(fd), 0x1u);
    EXPECT_EQ(read_fd(fd, 8), 8);
    EXPECT_EQ(u64_at(), 1u);
    EXPECT_EQ(read_fd(fd, 8), -11);
}

TEST_F(timer_fd_test, interval_timers_count_the_periods_that_passed) {
    int fd = int(timer_fd_create_call(0, 0));
    EXPECT_EQ(arm(fd, 1, {1, 0, 101, 0}), 0);  // absolute: at 101 s, then every second
    precise_timer_cancel(&ctx(fd)->timer);
    // At 103.5 s the routine has counted one expiry, for 101 s. The read moves the timer past now
    // in three steps, adds the two not yet counted, and restarts it for 104 s.
    fake_now = 103 * ns_per_second + 500000000;
    timer_fd_expired(&ctx(fd)->timer);
    EXPECT_EQ(read_fd(fd, 8), 8);
    EXPECT_EQ(u64_at(), 3u);   // 101, 102 and 103
    EXPECT_EQ(ctx(fd)->timer.expiry_ns, 104 * ns_per_second);
    // The setting read forwards an expired timer once; a read after it does not count it again.
    precise_timer_cancel(&ctx(fd)->timer);
    fake_now = 105 * ns_per_second + 100;
    timer_fd_expired(&ctx(fd)->timer);
    timer_fd_setting s = setting(fd);
    EXPECT_EQ(s.interval_seconds, 1);
    EXPECT_EQ(s.value_seconds, 0);
    // At 100 ns past 105 s the next expiry is 106 s, which leaves 999999900 ns. Reading the
    // setting added the period for 105 s to the one already counted, so the read below finds 2.
    EXPECT_EQ(s.value_nanoseconds, 999999900);
    EXPECT_EQ(read_fd(fd, 8), 8);
    EXPECT_EQ(u64_at(), 2u);   // 104 and 105
}

TEST_F(timer_fd_test, a_blocked_read_wakes_at_expiry) {
    int fd = int(timer_fd_create_call(1, 0));
    EXPECT_EQ(arm(fd, 0, {0, 0, 1, 0}), 0);
    timer_fd_context* c = ctx(fd);
    events_sleep_step = [&] { timer_fd_expired(&c->timer); };
    EXPECT_EQ(read_fd(fd, 8), 8);
    EXPECT_EQ(u64_at(), 1u);
    // One sleep is enough: the expiry made the count nonzero, so the wait's condition held when it
    // was tested again.
    EXPECT_EQ(events_sleeps, 1);
}

TEST_F(timer_fd_test, setting_the_clock_cancels_cancel_on_set_descriptors) {
    int fd = int(timer_fd_create_call(0, 0));
    int plain = int(timer_fd_create_call(0, 0x800));
    EXPECT_EQ(arm(fd, 3, {0, 0, 200, 0}), 0);
    EXPECT_EQ(arm(plain, 1, {0, 0, 200, 0}), 0);
    // Differs from the 5 recorded at creation, so the notification marks the listed descriptor.
    // The plain one was armed without the cancel flag and is not on the list.
    fake_offset = 77;
    events_sleep_step = [] { timer_fd_clock_set_notify(); };
    EXPECT_EQ(read_fd(fd, 8), -125);
    EXPECT_EQ(poll_of(plain), 0u);
    EXPECT_EQ(read_fd(plain, 8), -11);
    // Once: the next change is needed for the next report.
    timer_fd_clock_set_notify();
    EXPECT_EQ(poll_of(fd), 0u);
    // Arming a cancelled descriptor reports it, and records the new offset.
    fake_offset = 78;
    timer_fd_clock_set_notify();
    // The error does not mean the call was refused: the new setting is in force, and the offset is
    // brought up to date.
    EXPECT_EQ(arm(fd, 3, {0, 0, 300, 0}), -125);
    EXPECT_EQ(ctx(fd)->offset, 78);
    // Without both flags it leaves the list.
    EXPECT_EQ(arm(fd, 1, {0, 0, 300, 0}), 0);
    fake_offset = 79;
    timer_fd_clock_set_notify();
    EXPECT_EQ(poll_of(fd), 0u);
}

}  // namespace
}  // namespace kern
