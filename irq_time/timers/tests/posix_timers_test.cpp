// POSIX timers: the argument checks of the calls, ids that belong to the caller's process
// only, the clock table's registration rule, and deletion of every timer at exit.
#include <gtest/gtest.h>

#include "core/tests/signal_fixture.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/timers/posix_timers.h"

namespace kern {
namespace {

class posix_timers_test : public signal_test {
protected:
    void SetUp() override {
        signal_test::SetUp();
        precise_cpu_base_init(0);
        posix_clock_start();
    }
    template <typename T>
    T* at(u32 offset) {
        return reinterpret_cast<T*>(user_good + offset);
    }
};

TEST_F(posix_timers_test, create_checks_clock_event_and_target) {
    s32* id = at<s32>(0);
    signal_event* ev = at<signal_event>(64);
    EXPECT_EQ(posix_timer_create_call(16, nullptr, id), -einval);
    EXPECT_EQ(posix_timer_create_call(-1, nullptr, id), -einval);
    EXPECT_EQ(posix_timer_create_call(5, nullptr, id), -eopnotsupp);   // a coarse clock has no timers
    *ev = {7, 65, notify_signal, 0, {}};
    EXPECT_EQ(posix_timer_create_call(clock_id_monotonic, ev, id), -einval);
    *ev = {7, 0, notify_none, 0, {}};   // no signal needed without notification
    ASSERT_EQ(posix_timer_create_call(clock_id_monotonic, ev, id), 0);
    s32 quiet = *id;
    task_record* other = fork_from(self);
    *ev = {7, sig_usr1, notify_thread_id, pid(other), {}};
    EXPECT_EQ(posix_timer_create_call(clock_id_monotonic, ev, id), -einval);   // another process's thread
    *ev = {7, sig_usr1, notify_thread_id | notify_none, pid(self), {}};
    EXPECT_EQ(posix_timer_create_call(clock_id_monotonic, ev, id), -einval);
    *ev = {7, sig_usr1, notify_thread_id, pid(self), {}};
    ASSERT_EQ(posix_timer_create_call(clock_id_monotonic, ev, id), 0);
    s32 mine = *id;
    EXPECT_NE(mine, quiet);
    EXPECT_EQ(posix_timer_create_call(clock_id_monotonic, reinterpret_cast<signal_event*>(user_bad), id), -efault);
    EXPECT_EQ(posix_timer_create_call(clock_id_monotonic, nullptr, reinterpret_cast<s32*>(user_bad)), -efault);
    // Settings: required, in range; ids of nobody or of another process are invalid.
    timer_setting* set = at<timer_setting>(256);
    *set = {{0, 0}, {0, 1000000000}};
    EXPECT_EQ(posix_timer_settime_call(mine, 0, set, nullptr), -einval);
    *set = {{0, -1}, {1, 0}};
    EXPECT_EQ(posix_timer_settime_call(mine, 0, set, nullptr), -einval);
    EXPECT_EQ(posix_timer_settime_call(mine, 0, nullptr, nullptr), -einval);
    *set = {};
    EXPECT_EQ(posix_timer_settime_call(mine, 0, set, at<timer_setting>(512)), 0);   // disarm
    EXPECT_EQ(posix_timer_settime_call(-1, 0, set, nullptr), -einval);
    EXPECT_EQ(posix_timer_gettime_call(9999, at<timer_setting>(512)), -einval);
    EXPECT_EQ(posix_timer_overrun_call(mine), 0);
    run_as(other);
    EXPECT_EQ(posix_timer_gettime_call(mine, at<timer_setting>(512)), -einval);
    EXPECT_EQ(posix_timer_delete_call(mine), -einval);
    run_as(self);
    EXPECT_EQ(posix_timer_delete_call(mine), 0);
    EXPECT_EQ(posix_timer_delete_call(mine), -einval);
    EXPECT_FALSE(list_empty(&sig.posix_timers));
    posix_timers_delete_all(&sig);
    EXPECT_TRUE(list_empty(&sig.posix_timers));
    EXPECT_EQ(posix_timer_overrun_call(quiet), -einval);
    rcu_callbacks_run();
}

TEST_F(posix_timers_test, clocks_register_only_with_get_and_resolution_in_range) {
    posix_clock_ops partial = {};
    const posix_clock_ops* before = posix_clock_of_id(9);
    posix_clock_register(16, posix_clock_of_id(clock_id_monotonic));
    posix_clock_register(9, &partial);
    EXPECT_EQ(posix_clock_of_id(16), nullptr);
    EXPECT_EQ(posix_clock_of_id(9), before);
    time_spec* ts = at<time_spec>(0);
    EXPECT_EQ(clock_getres_call(6, ts), 0);
    EXPECT_EQ(ts->nanoseconds, 10000000);
    EXPECT_EQ(clock_getres_call(99, ts), -einval);
    EXPECT_EQ(clock_settime_call(clock_id_monotonic, ts), -einval);
    EXPECT_EQ(clock_nanosleep_call(5, 0, ts, nullptr), -eopnotsupp);
    *ts = {0, 1000000000};
    EXPECT_EQ(clock_nanosleep_call(clock_id_monotonic, 0, ts, nullptr), -einval);   // compared unsigned
    *ts = {0, -5};
    EXPECT_EQ(clock_nanosleep_call(clock_id_monotonic, 0, ts, nullptr), -einval);
}

u64 fake_ns;
u64 read_fake_ns(clock_source_record*) { return fake_ns; }

// A nanosecond clock the test moves by hand, precise timers at 1 ns resolution.
class posix_overrun_test : public posix_timers_test {
protected:
    void SetUp() override {
        posix_timers_test::SetUp();
        src = {};
        src.read = read_fake_ns;
        src.mask = ~0ull;
        src.multiplier = 1;
        src.name = "ns";
        fake_ns = 1'000'000'000;
        time_keeping_start(&src, {100, 0});
        for (auto& b : this_cpu(precise_cpu_bases).clock_base) b.resolution = 1;
        set_handler(self, sig_usr1, 0x8000);
    }
    void TearDown() override {
        signal_flush_all(self);
        posix_timers_delete_all(&sig);
        rcu_callbacks_run();
        precise_cpu_base_init(0);
        time_keeping_start(&tick_clock_source, {0, 0});
        posix_timers_test::TearDown();
    }
    // A 1 ns periodic timer of the given notification, armed; its record.
    posix_timer_record* every_nanosecond(s32 kind, s32* id) {
        signal_event* ev = at<signal_event>(64);
        *ev = {0, sig_usr1, kind, 0, {}};
        EXPECT_EQ(posix_timer_create_call(clock_id_monotonic, ev, at<s32>(0)), 0);
        *id = *at<s32>(0);
        timer_setting* set = at<timer_setting>(256);
        *set = {{0, 1}, {0, 1}};
        EXPECT_EQ(posix_timer_settime_call(*id, 0, set, nullptr), 0);
        auto* p = list_entry(sig.posix_timers.prev, posix_timer_record, link);
        precise_timer_try_cancel(&p->timer);   // the test runs its expiry by hand
        return p;
    }
    clock_source_record src;
};

// Four seconds of a 1 ns period are 4e9 missed periods: more than the count holds, so every
// path that adds them reports the largest count, never a wrapped negative one.
TEST_F(posix_overrun_test, missed_periods_past_the_count_are_held_at_its_largest_value) {
    s32 id;
    posix_timer_record* p = every_nanosecond(notify_signal, &id);
    fake_ns += 1;
    p->timer.routine(&p->timer);   // the first expiry queues the signal
    fake_ns += 4'000'000'000ull;  // which waits four seconds to be taken
    signal_info_record info;
    ASSERT_EQ(dequeue(self, &info), sig_usr1);
    EXPECT_EQ(info.overrun, 0x7fffffff);
    EXPECT_EQ(posix_timer_overrun_call(id), 0x7fffffff);

    // Ignored signal: the expiry itself counts the periods.
    set_handler(self, sig_usr1, 1);
    precise_timer_try_cancel(&p->timer);
    fake_ns += 4'000'000'000ull;
    p->overrun = -1;
    p->timer.routine(&p->timer);
    EXPECT_EQ(p->overrun, 0x7fffffff);

    // No notification: reading forwards the timer and counts them.
    s32 quiet;
    posix_timer_record* q = every_nanosecond(notify_none, &quiet);
    fake_ns += 4'000'000'000ull;
    EXPECT_EQ(posix_timer_gettime_call(quiet, at<timer_setting>(512)), 0);
    EXPECT_EQ(q->overrun, 0x7fffffff);
}

}  // namespace
}  // namespace kern
