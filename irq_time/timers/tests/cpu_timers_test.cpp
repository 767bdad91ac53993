// Process CPU-time timers on the tick: the interval timers with their tick rounding and error
// correction, the CPU-time limit's signals and kill, the real-time limit, and the totals that
// stop once nothing needs them.
#include <gtest/gtest.h>

#include "base/hw.h"
#include "core/signals/interval_timer.h"
#include "core/tests/signal_fixture.h"
#include "core/process/resource_limits.h"
#include "irq_time/timers/cpu_timers.h"
#include "irq_time/timers/nanosleep.h"
#include "irq_time/timers/posix_timers.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

class cpu_timers_test : public signal_test {
protected:
    void SetUp() override {
        signal_test::SetUp();
        for (int s : {sig_vtalrm, sig_prof, sig_xcpu, sig_kill}) set_handler(self, s, s == sig_kill ? 0 : 0x8000);
    }
    // One tick charged to the running task, then the tick's check.
    void tick(bool user) {
        (user ? self->user_time : self->system_time)++;
        process_cputimer_charge(self, user, !user, 10'000'000);
        irq_disable();
        cpu_timers_tick_check(self);
        irq_enable();
    }
    u64 taken() {
        u64 b = shared(self) | own(self);
        flush(self);
        return b;
    }
};

TEST_F(cpu_timers_test, virtual_timer_fires_on_user_ticks_and_reloads_its_interval) {
    // 25 ms rounds up to 3 ticks (5 ms lost per period), armed one tick later than asked.
    interval_timer_value v = {{0, 25000}, {0, 35000}}, old{};
    ASSERT_EQ(interval_timer_write(itimer_virtual, &v, &old), 0);
    EXPECT_EQ(sig.cpu_timers[1].interval, 3u);
    EXPECT_EQ(sig.cpu_timers[1].interval_error, 5'000'000u);
    EXPECT_EQ(sig.cputime_running, 1u);
    u32 first = sig.cpu_timers[1].expiry;
    EXPECT_EQ(first, 5u);   // 4 ticks, plus the one running now
    int fired = 0;
    for (int i = 0; i < 4; i++) {
        tick(false);   // system time does not count for the virtual timer
        EXPECT_EQ(taken(), 0u);
    }
    for (int i = 0; i < 5; i++) {
        tick(true);
        if (taken() & signal_bit(sig_vtalrm)) fired++;
    }
    EXPECT_EQ(fired, 1);
    // The value and the first period lost 5 ms each: one tick, taken back at once.
    EXPECT_EQ(sig.cpu_timers[1].expiry, first + 2);
    EXPECT_EQ(sig.cpu_timers[1].error, 0u);
    for (int i = 0; i < 2; i++) tick(true);
    EXPECT_TRUE(taken() & signal_bit(sig_vtalrm));
    EXPECT_EQ(sig.cpu_timers[1].expiry, first + 5);
    EXPECT_EQ(sig.cpu_timers[1].error, 5'000'000u);
    // Reading reports the ticks left; disarming stops the totals.
    interval_timer_value now{};
    ASSERT_EQ(interval_timer_read(itimer_virtual, &now), 0);
    EXPECT_EQ(now.interval.microseconds, 30000);
    v = {};
    ASSERT_EQ(interval_timer_write(itimer_virtual, &v, &old), 0);
    EXPECT_GT(old.value.microseconds, 0);
    // The stale cached expiry sends the tick to the slow path once, which stops the totals.
    for (int i = 0; i < 3; i++) tick(true);
    EXPECT_EQ(taken(), 0u);
    EXPECT_EQ(sig.cputime_running, 0u);
}

TEST_F(cpu_timers_test, values_are_checked_and_which_must_be_known) {
    interval_timer_value bad[] = {{{0, 1000000}, {0, 0}}, {{0, 0}, {0, 1000000}}, {{0, 0}, {-1, 0}}, {{0, -1}, {1, 0}}};
    for (auto& v : bad) EXPECT_EQ(interval_timer_write(itimer_prof, &v, nullptr), -einval);
    interval_timer_value ok{};
    EXPECT_EQ(interval_timer_write(3, &ok, nullptr), -einval);
    EXPECT_EQ(interval_timer_read(-1, &ok), -einval);
    EXPECT_EQ(getitimer_call(itimer_prof, nullptr), -efault);
    EXPECT_EQ(setitimer_call(itimer_prof, reinterpret_cast<interval_timer_value*>(user_bad), nullptr), -efault);
    EXPECT_EQ(setitimer_call(itimer_prof, nullptr, nullptr), 0);   // taken as a disarm
}

TEST_F(cpu_timers_test, cpu_limit_signals_once_per_second_until_the_maximum_kills) {
    sig.limits[0] = {1, 3};
    cpu_limit_timer_update(self, 1);
    int xcpu = 0;
    for (int i = 0; i < 299; i++) {
        tick(i % 2);
        u64 b = taken();
        if (b & signal_bit(sig_xcpu)) xcpu++;
        EXPECT_FALSE(b & signal_bit(sig_kill)) << i;
    }
    EXPECT_EQ(xcpu, 2);   // at 1 s and 2 s, the limit raised each time
    EXPECT_EQ(sig.limits[0].current, 3u);
    tick(true);
    EXPECT_TRUE(own(self) & signal_bit(sig_kill));
    flush(self);
    sig.flags = 0;
}

// 2^30 seconds are 2^32 x 25 ticks: a 32-bit cache would hold 0 (no expiry), the tick would
// stop the running totals and the limit would never be checked again.
TEST_F(cpu_timers_test, a_cpu_limit_past_32_bits_of_ticks_stays_armed) {
    const u32 seconds = 1u << 30;
    sig.limits[0] = {seconds, resource_unlimited};
    cpu_limit_timer_update(self, seconds);
    EXPECT_EQ(sig.expiry_cache_prof, u64(seconds) * 100);
    sig.expiry_cache_prof = 1;   // due now: the tick looks and caches the limit again
    tick(true);
    EXPECT_EQ(sig.expiry_cache_prof, u64(seconds) * 100);
    EXPECT_TRUE(sig.cputime_running);
    EXPECT_EQ(taken() & signal_bit(sig_xcpu), 0u);
}

TEST_F(cpu_timers_test, real_time_limit_raises_the_soft_limit_then_kills) {
    sig.limits[15] = {20000, 1020000};   // 2 ticks soft, 102 ticks hard
    self->fair.run_total_ns = 100;
    self->rt.watchdog_ticks = 3;
    self->cpu_timer_expiry_sched = 1;   // what the real-time class sets when over the limit
    tick(false);
    EXPECT_TRUE(taken() & signal_bit(sig_xcpu));
    EXPECT_EQ(sig.limits[15].current, 1020000u);
    EXPECT_EQ(self->cpu_timer_expiry_sched, 0u);
    self->rt.watchdog_ticks = 103;
    self->cpu_timer_expiry_sched = 1;
    tick(false);
    EXPECT_TRUE(own(self) & signal_bit(sig_kill));
    flush(self);
    sig.flags = 0;
}

constexpr int thread_virtual_clock = -3;   // number 0 (the caller), per thread, virtual

class cpu_posix_timers_test : public cpu_timers_test {
protected:
    void SetUp() override {
        cpu_timers_test::SetUp();
        precise_cpu_base_init(0);
        posix_timer_tables_init();   // in this test's memory
        set_handler(self, 40, 0x8000);
    }
    s32 make_timer(u32 value_ticks, u32 interval_ticks) {
        s32* id = reinterpret_cast<s32*>(user_good);
        signal_event* ev = reinterpret_cast<signal_event*>(user_good + 64);
        *ev = {0, 40, notify_signal, 0, {}};
        EXPECT_EQ(posix_timer_create_call(thread_virtual_clock, ev, id), 0);
        auto* set = reinterpret_cast<timer_setting*>(user_good + 256);
        *set = {{0, s32(interval_ticks * 10000000)}, {0, s32(value_ticks * 10000000)}};
        EXPECT_EQ(posix_timer_settime_call(*id, 0, set, nullptr), 0);
        return *id;
    }
    int queued40() { return queued(&sig.shared_pending, 40); }
    void TearDown() override {
        signal_flush_all(self);
        posix_timers_delete_all(&sig);
        rcu_callbacks_run();
        cpu_timers_test::TearDown();
    }
};

TEST_F(cpu_posix_timers_test, at_most_19_of_one_list_fire_per_tick) {
    for (int i = 0; i < 25; i++) make_timer(1, 0);
    EXPECT_EQ(self->cpu_timer_expiry_virt, self->user_time + 1);
    tick(true);
    EXPECT_EQ(queued40(), 19);
    EXPECT_EQ(self->cpu_timer_expiry_virt, self->user_time);   // the rest is due already
    tick(false);
    EXPECT_EQ(queued40(), 25);
    EXPECT_EQ(self->cpu_timer_expiry_virt, 0u);
}

TEST_F(cpu_posix_timers_test, skipped_periods_come_back_as_overruns_in_one_step) {
    s32 id = make_timer(1, 1);
    self->user_time += 9;   // ten periods pass before the tick looks
    tick(true);
    ASSERT_EQ(queued40(), 1);
    signal_info_record info;
    ASSERT_EQ(dequeue(self, &info), 40);   // re-armed past the sample, the rest counted
    EXPECT_EQ(info.overrun, 9);
    EXPECT_EQ(posix_timer_overrun_call(id), 9);
    tick(true);
    EXPECT_EQ(queued40(), 1);
}

TEST_F(cpu_posix_timers_test, an_arm_meeting_a_firing_asks_for_a_retry_and_that_firing_sends_nothing) {
    make_timer(5, 0);
    auto* p = list_entry(sig.posix_timers.next, posix_timer_record, link);
    list_node firing;
    list_init(&firing);
    irq_disable();
    list_move_tail(&p->cpu_link, &firing);   // what a tick on another CPU did
    p->firing = 1;
    irq_enable();
    timer_setting s = {{0, 0}, {0, 20000000}};
    EXPECT_EQ(cpu_clock_ops.timer_arm(p, 0, &s, nullptr), 1);
    EXPECT_EQ(p->firing, -1);
    cpu_timers_fire_list(&firing);
    EXPECT_EQ(p->firing, 0);
    EXPECT_EQ(queued40(), 0);
    EXPECT_EQ(cpu_clock_ops.timer_arm(p, 0, &s, nullptr), 0);
    EXPECT_EQ(p->cpu_expiry, self->user_time + 2);
}

TEST_F(cpu_posix_timers_test, a_timer_whose_task_went_keeps_what_was_left) {
    s32 id = make_timer(7, 0);
    u32 f;
    signal_handler_table* h = task_handler_table_lock(self, &f);
    cpu_timers_thread_exit(self);   // what reaping the thread does
    task_handler_table_unlock(h, f);
    self->user_time += 3;           // no longer followed
    auto* out = reinterpret_cast<timer_setting*>(user_good + 512);
    ASSERT_EQ(posix_timer_gettime_call(id, out), 0);
    EXPECT_EQ(out->value.nanoseconds, 70000000);
    EXPECT_TRUE(list_empty(&self->cpu_timer_lists[cpu_clock_virt]));
    auto* set = reinterpret_cast<timer_setting*>(user_good + 256);
    *set = {{0, 0}, {0, 10000000}};
    EXPECT_EQ(posix_timer_settime_call(id, 0, set, nullptr), -esrch);
    EXPECT_EQ(posix_timer_delete_call(id), 0);
}

TEST_F(cpu_posix_timers_test, clock_ids_are_checked) {
    time_spec* ts = reinterpret_cast<time_spec*>(user_good);
    EXPECT_EQ(clock_gettime_call(-1, ts), -einval);          // kind 3
    EXPECT_EQ(clock_gettime_call(-5, ts), -einval);          // (id & 7) = 3: descriptor 0 is no clock
    EXPECT_EQ(clock_gettime_call(-2, ts), 0);                 // this thread's scheduler time
    EXPECT_EQ(clock_getres_call(-2, ts), 0);
    EXPECT_EQ(ts->nanoseconds, 1);
    EXPECT_EQ(clock_getres_call(-6, ts), 0);                  // this process's scheduler time
    EXPECT_EQ(clock_settime_call(-2, ts), -eperm);
    EXPECT_EQ(clock_gettime_call(~(99999 << 3) | 4, ts), -einval);   // no such thread
    *ts = {0, 10000000};
    EXPECT_EQ(clock_nanosleep_call(-2, 0, ts, nullptr), -einval);    // its own thread's time
    EXPECT_EQ(clock_nanosleep_call(~(pid(self) << 3) | 6, 0, ts, nullptr), -einval);
    *ts = {0, 0};
    EXPECT_EQ(clock_nanosleep_call(-6, 0, ts, nullptr), 0);           // nothing to wait for
}

// Clock ids 2 and 3 stand for the CPU-time ids -6 (the caller's process) and -2 (the caller's
// thread): their resolution, their reads (the process clock counts every thread and the dead
// ones), their timers (queued on the process's or the thread's scheduler-time list), and sleeps
// only on the process clock, whose restart after a signal is refused.
TEST_F(cpu_posix_timers_test, process_and_thread_clock_records_by_table) {
    posix_clock_start();
    task_record* peer = fork_from(self, thread_flags);
    self->fair.run_total_ns = 100'000'000;
    peer->fair.run_total_ns = 500'000'000;
    sig.run_time_ns = 7;
    struct {
        int clock, as;
        s32 reads_ns;
        list_node* timers;
        long zero_sleep;
    } rows[] = {
        {clock_id_process_cpu, -6, 600'000'007, &sig.cpu_timer_lists[cpu_clock_sched], 0},
        {clock_id_thread_cpu, -2, 100'000'000, &self->cpu_timer_lists[cpu_clock_sched], -eopnotsupp},
    };
    auto* ts = reinterpret_cast<time_spec*>(user_good);
    auto* id = reinterpret_cast<s32*>(user_good + 32);
    auto* ev = reinterpret_cast<signal_event*>(user_good + 64);
    auto* set = reinterpret_cast<timer_setting*>(user_good + 256);
    for (auto& r : rows) {
        SCOPED_TRACE(r.clock);
        EXPECT_EQ(clock_getres_call(r.clock, ts), 0);
        EXPECT_EQ(ts->seconds, 0);
        EXPECT_EQ(ts->nanoseconds, 1);
        EXPECT_EQ(clock_gettime_call(r.clock, ts), 0);
        EXPECT_EQ(ts->seconds, r.reads_ns / 1'000'000'000);
        EXPECT_EQ(ts->nanoseconds, r.reads_ns % 1'000'000'000);
        EXPECT_EQ(clock_settime_call(r.clock, ts), -einval);
        *ev = {0, 40, notify_signal, 0, {}};
        ASSERT_EQ(posix_timer_create_call(r.clock, ev, id), 0);
        *set = {{0, 0}, {0, 20'000'000}};
        ASSERT_EQ(posix_timer_settime_call(*id, 0, set, nullptr), 0);
        ASSERT_FALSE(list_empty(r.timers));
        auto* p = list_entry(r.timers->next, posix_timer_record, cpu_link);
        EXPECT_EQ(p->clock_id, r.as);
        EXPECT_EQ(p->timer_id, *id);
        EXPECT_EQ(p->cpu_expiry, u64(r.reads_ns) + 20'000'000);
        EXPECT_EQ(posix_timer_delete_call(*id), 0);
        EXPECT_TRUE(list_empty(r.timers));
        *ts = {0, 0};
        EXPECT_EQ(clock_nanosleep_call(r.clock, 0, ts, nullptr), r.zero_sleep);
    }
    // An interrupted sleep on the process clock leaves a restart that refuses.
    *ts = {0, 50'000'000};
    thread_flag_set(self->stack, tif_signal_pending);
    EXPECT_EQ(clock_nanosleep_call(clock_id_process_cpu, 0, ts, ts), -erestart_restartblock);
    thread_flag_clear(self->stack, tif_signal_pending);
    EXPECT_EQ(ts->nanoseconds, 50'000'000);
    restart_record& rb = current_thread()->restart;
    EXPECT_EQ(rb.callback(&rb), -einval);
}

// Clock ids of another process's thread, of a thread that is no process, or of nobody name
// no clock: -22 for every operation; setting an existing one is refused with -1.
TEST_F(cpu_posix_timers_test, ids_naming_no_clock_answer_minus_22) {
    task_record* peer = fork_from(self, thread_flags);
    task_record* other = fork_from(self);
    auto id = [](s32 n, int flags) { return int(u32(~n) << 3) | flags; };
    time_spec* ts = reinterpret_cast<time_spec*>(user_good);
    const int bad[] = {id(pid(other), 4 | cpu_clock_virt), id(pid(peer), cpu_clock_virt), id(99999, cpu_clock_sched),
                       id(99999, 4 | cpu_clock_prof)};
    for (int c : bad) {
        SCOPED_TRACE(c);
        *ts = {1, 0};
        EXPECT_EQ(clock_settime_call(c, ts), -einval);
        EXPECT_EQ(clock_gettime_call(c, ts), -einval);
        EXPECT_EQ(clock_getres_call(c, ts), -einval);
    }
    const int good[] = {id(pid(peer), 4 | cpu_clock_virt), id(pid(other), cpu_clock_prof), -2};
    for (int c : good) {
        SCOPED_TRACE(c);
        EXPECT_EQ(clock_settime_call(c, ts), -eperm);
        EXPECT_EQ(clock_gettime_call(c, ts), 0);
    }
}

// A restarted sleep on another thread's CPU time, interrupted again, answers as the relative
// sleep it continues: the time left written and the restart kept.
TEST_F(cpu_posix_timers_test, an_interrupted_restart_writes_what_is_left_and_restarts_again) {
    task_record* peer = fork_from(self, thread_flags);
    int clock = int(u32(~pid(peer)) << 3) | 4 | cpu_clock_virt;
    u64 expiry = u64(peer->user_time) + 5;
    auto* left = reinterpret_cast<time_spec*>(user_good + 128);
    *left = {-1, -1};
    restart_record rb{};
    rb.args[0] = u32(clock);
    rb.args[1] = u32(uptr(left));
    rb.args[2] = u32(expiry);
    rb.args[3] = u32(expiry >> 32);
    thread_flag_set(self->stack, tif_signal_pending);
    EXPECT_EQ(cpu_clock_ops.sleep_restart(&rb), -erestart_restartblock);
    thread_flag_clear(self->stack, tif_signal_pending);
    EXPECT_EQ(left->seconds, 0);
    EXPECT_EQ(left->nanoseconds, 50'000'000);
    restart_record& again = current_thread()->restart;
    EXPECT_EQ(again.args[0], u32(clock));
    EXPECT_EQ(again.args[1], u32(uptr(left)));
    EXPECT_EQ(u64(again.args[2]) | u64(again.args[3]) << 32, expiry);
}

}  // namespace
}  // namespace kern
