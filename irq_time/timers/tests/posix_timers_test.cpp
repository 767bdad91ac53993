// POSIX timers: the argument checks of the calls, ids that belong to the caller's process
// only, the clock table's registration rule, deletion of every timer at exit, and what the
// system calls read back of what they set, on every clock.
#include <gtest/gtest.h>

#include "base/syscall_table.h"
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

TEST(posix_timer_overrun_add, counts_below_the_largest_value_are_exact) {
    struct { s32 overrun; u64 periods; s32 want; } cases[] = {
        {-1, 1, 0}, {5, 3, 8}, {-1, 0x7fffffff, 0x7ffffffe}, {0, 0x7fffffff, 0x7fffffff},
        {0x7ffffff0, 0x20, 0x7fffffff}, {-1, 1ull << 40, 0x7fffffff}, {0, ~0ull, 0x7fffffff},
    };
    for (auto& c : cases) EXPECT_EQ(posix_timer_overrun_add(c.overrun, c.periods), c.want) << c.periods;
}

// The timer calls through their slots (259 create, 260 arm, 261 read, 262 overrun, 263
// delete), as a program makes them, on the test's nanosecond clock.
class posix_timer_calls_test : public posix_overrun_test {
protected:
    long call(u32 number, const void* a = nullptr, const void* b = nullptr, const void* c = nullptr,
              const void* d = nullptr) {
        return call_words(number, word(a), word(b), word(c), word(d));
    }
    long call_words(u32 number, u32 a, u32 b = 0, u32 c = 0, u32 d = 0) {
        register_frame f{};
        f.orig_ax = number;
        f.bx = a;
        f.cx = b;
        f.dx = c;
        f.si = d;
        return syscall_handler_of(number)(&f);
    }
    static u32 word(const void* p) { return u32(reinterpret_cast<uptr>(p)); }
    s32 create(int clock) {
        signal_event* ev = at<signal_event>(64);
        *ev = {0, sig_usr1, notify_signal, 0, {}};
        EXPECT_EQ(call_words(259, u32(clock), word(ev), word(at<s32>(0))), 0);
        return *at<s32>(0);
    }
    // Arms the timer and reads back the old setting (zeros when it was not armed).
    timer_setting arm(s32 id, int flags, timer_setting value) {
        *at<timer_setting>(256) = value;
        *at<timer_setting>(512) = {{9, 9}, {9, 9}};
        EXPECT_EQ(call_words(260, u32(id), u32(flags), word(at<timer_setting>(256)), word(at<timer_setting>(512))), 0);
        return *at<timer_setting>(512);
    }
    timer_setting read(s32 id) {
        EXPECT_EQ(call_words(261, u32(id), word(at<timer_setting>(768))), 0);
        return *at<timer_setting>(768);
    }
    s64 clock_read(int clock) {
        EXPECT_EQ(clock_gettime_call(clock, at<time_spec>(1024)), 0);
        return time_spec_to_ns(*at<time_spec>(1024));
    }
};

void expect_setting(const timer_setting& got, timer_setting want) {
    EXPECT_EQ(got.value.seconds, want.value.seconds);
    EXPECT_EQ(got.value.nanoseconds, want.value.nanoseconds);
    EXPECT_EQ(got.interval.seconds, want.interval.seconds);
    EXPECT_EQ(got.interval.nanoseconds, want.interval.nanoseconds);
}

// Armed for 5 s with a period of 1.5 s, a timer reads 5 s left at once and 3 s two seconds
// later; re-arming returns those 3 s as the old setting. The wall clock is far from the
// monotonic one here (100 s against 1 s), as it is on a running machine.
TEST_F(posix_timer_calls_test, a_timer_reads_back_the_time_left_it_was_set_to) {
    struct { int clock; int flags; } cases[] = {
        {clock_id_realtime, 0}, {clock_id_realtime, 1}, {clock_id_monotonic, 0},
        {clock_id_monotonic, 1}, {clock_id_boottime, 0}, {clock_id_boottime, 1},
    };
    const time_spec period = {1, 500'000'000};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "clock " << c.clock << " flags " << c.flags);
        s32 id = create(c.clock);
        time_spec five = c.flags ? ns_to_time_spec(clock_read(c.clock) + 5'000'000'000ll) : time_spec{5, 0};
        expect_setting(arm(id, c.flags, {period, five}), {{0, 0}, {0, 0}});
        expect_setting(read(id), {period, {5, 0}});
        fake_ns += 2'000'000'000ull;
        expect_setting(read(id), {period, {3, 0}});
        expect_setting(arm(id, 0, {{0, 0}, {7, 0}}), {period, {3, 0}});
        expect_setting(read(id), {{0, 0}, {7, 0}});
        EXPECT_EQ(call_words(262, u32(id)), 0);
        expect_setting(arm(id, 0, {}), {{0, 0}, {7, 0}});
        expect_setting(read(id), {{0, 0}, {0, 0}});
        EXPECT_EQ(call_words(263, u32(id)), 0);
        EXPECT_EQ(call_words(261, u32(id), word(at<timer_setting>(768))), -einval);
    }
}

// A timer of 1 s with a period of 2 ns whose first signal waits a second to be taken missed
// 500,000,000 periods: the count says so, on the real-time clock as on the monotonic one.
TEST_F(posix_timer_calls_test, missed_periods_are_counted_on_the_clock_of_the_expiry) {
    for (int clock : {clock_id_realtime, clock_id_monotonic}) {
        SCOPED_TRACE(clock);
        s32 id = create(clock);
        arm(id, 0, {{0, 2}, {1, 0}});
        auto* p = list_entry(sig.posix_timers.prev, posix_timer_record, link);
        ASSERT_EQ(p->timer_id, id);
        precise_timer_try_cancel(&p->timer);   // the test runs its expiry by hand
        fake_ns += 1'000'000'000ull;
        EXPECT_EQ(p->timer.routine(&p->timer), precise_done);
        fake_ns += 1'000'000'000ull;
        signal_info_record info;
        ASSERT_EQ(dequeue(self, &info), sig_usr1);
        EXPECT_EQ(info.overrun, 500'000'000);
        EXPECT_EQ(call_words(262, u32(id)), 500'000'000);
        // Re-armed for the next period, 2 ns ahead.
        expect_setting(read(id), {{0, 2}, {0, 2}});
        EXPECT_EQ(call_words(263, u32(id)), 0);
    }
}

}  // namespace
}  // namespace kern
