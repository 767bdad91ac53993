// The timer wheel on this CPU's base, with the tick count set by the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "base/host/testing/cpu_area.h"
#include "base/host/testing/kernel_stack.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {
namespace {

struct fired_record {
    std::vector<std::pair<u32, u32>> log;   // (data, tick low word at firing)
};
// The wheel callback receives only a u32, so the log is reached through this global, which SetUp
// points at the record of the running test.
fired_record* fired;

void note_fire(u32 data) { fired->log.push_back({data, u32(tick_count)}); }

class WheelTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ticks = tick_count;
        fired = &rec;
        start_at(0);
    }
    void TearDown() override {
        tick_count = saved_ticks;
        wheel_base_init(0);
    }
    void start_at(u64 ticks) {
        tick_count = ticks;
        wheel_base_init(0);
    }
    // Moves the count in one jump and runs expiry once. A large jump is therefore one late run
    // over many ticks; a test that checks the exact firing tick must call this for each tick.
    void run_to(u64 ticks) {
        tick_count = ticks;
        run_on_kernel_stack([] { wheel_run_expired(); });
    }
    // Fills the timer in without queueing it. Callback and data are set before the init call, so
    // the init functions must leave both as they are.
    static void arm(wheel_timer* t, u32 data, bool deferrable = false) {
        t->callback = note_fire;
        t->data = data;
        if (deferrable) wheel_timer_init_deferrable(t);
        else wheel_timer_init(t);
    }
    // Level (1..5) and slot of the list a pending timer is in.
    static std::pair<int, u32> where(const wheel_timer* t) {
        wheel_base* b = this_cpu(wheel_base_slot);
        for (u32 s = 0; s < wheel_level1_slots; s++)
            for (list_node* n = b->level1[s].next; n != &b->level1[s]; n = n->next)
                if (n == &t->link) return {1, s};
        for (int l = 0; l < 4; l++)
            for (u32 s = 0; s < wheel_level_slots; s++)
                for (list_node* n = b->levels[l][s].next; n != &b->levels[l][s]; n = n->next)
                    if (n == &t->link) return {l + 2, s};
        return {0, 0};
    }
    u64 saved_ticks = 0;
    fired_record rec;
};

// Around each level boundary the delay picks the level, and the absolute expiry picks the slot.
// With base 0x12345678, delay 255 is the last in level 1 and lands in slot 119 (0x77); delay 256
// goes to level 2, slot (0x12345778 >> 8) & 63 = 23.
TEST_F(WheelTest, BucketChoiceByDelay) {
    const u64 base = 0x12345678;
    start_at(base);
    struct row {
        s64 delay;
        int level;
        u32 slot;
    } rows[] = {
        {0, 1, base & 255},
        {-5, 1, base & 255},   // already passed: the current slot
        {255, 1, (base + 255) & 255},
        {256, 2, ((base + 256) >> 8) & 63},
        {(1 << 14) - 1, 2, ((base + (1 << 14) - 1) >> 8) & 63},
        {1 << 14, 3, ((base + (1 << 14)) >> 14) & 63},
        {1 << 20, 4, ((base + (1 << 20)) >> 20) & 63},
        {1 << 26, 5, u32((base + (1 << 26)) & 0xffffffff) >> 26},
    };
    for (const row& r : rows) {
        wheel_timer t;
        arm(&t, 0);
        timer_modify_pinned(&t, u32(base + r.delay));
        EXPECT_EQ(where(&t), std::make_pair(r.level, r.slot)) << "delay " << r.delay;
        EXPECT_EQ(timer_cancel(&t), 1);
        EXPECT_FALSE(timer_pending(&t));
        EXPECT_EQ(reinterpret_cast<uptr>(t.link.prev), wheel_poison_prev);
    }
}

TEST_F(WheelTest, AutomaticSlackNeverEarlyAndBounded) {
    std::mt19937 rng(7);
    wheel_timer t;
    arm(&t, 0);
    const u32 now = 0xfffff000;   // expiries wrap past 2^32
    for (int i = 0; i < 20000; i++) {
        // The bit width is drawn at random too, so short delays come up about as often as long
        // ones. A plain draw below 2^28 would hardly ever test the range up to 255, where no slack
        // is allowed.
        u32 delay = rng() % (1u << (rng() % 28 + 1));
        u32 e = now + delay;
        u32 got = wheel_slack_apply(&t, e, now);
        // The signed difference keeps the order right when the expiry has wrapped and now has not.
        ASSERT_GE(s32(got - e), 0) << delay;
        ASSERT_LE(got - e, delay > 255 ? delay / 256 : 0u) << delay;
    }
    EXPECT_EQ(wheel_slack_apply(&t, now + 255, now), now + 255);
    // A delay of 1000 allows 1000 / 256 = 3 ticks of slack.
    u32 e = now + 1000;
    EXPECT_LE(wheel_slack_apply(&t, e, now) - e, 3u);
    // An explicit slack of 0 replaces the automatic one, which could add up to 390 ticks to a
    // delay of 100000.
    timer_slack_set(&t, 0);
    EXPECT_EQ(wheel_slack_apply(&t, now + 100000, now), now + 100000);
}

TEST_F(WheelTest, TimersFireOnTheirTickAcrossCascadesAndTheWrap) {
    // The low word wraps 300 ticks in; the timers span every level boundary.
    const u64 start = 0xffffff00ull - 0x4000;
    start_at(start);
    std::mt19937 rng(3);
    constexpr int n = 400;
    std::vector<wheel_timer> timers(n);
    std::vector<u32> expiry(n);
    for (int i = 0; i < n; i++) {
        // The first eight timers take delays 0 to 7, so the current slot and its neighbours are
        // covered whatever the generator yields.
        u32 d = i < 8 ? u32(i) : rng() % 70000;
        expiry[i] = u32(start) + d;
        arm(&timers[i], u32(i));
        timer_modify_pinned(&timers[i], expiry[i]);
    }
    for (u64 tck = start; tck <= start + 70000; tck++) run_to(tck);
    // The loop below sees only timers that fired, so a lost one shows up in this count alone.
    ASSERT_EQ(rec.log.size(), size_t(n));
    for (auto [i, at] : rec.log) EXPECT_EQ(at, expiry[i]) << "timer " << i;
}

TEST_F(WheelTest, LongestTimeoutWithSlackStaysInTheFuture) {
    start_at(0xffff8ad0ull);
    wheel_timer t;
    arm(&t, 9);
    u32 e = u32(tick_count) + 0x3ffffffe;
    timer_modify(&t, e);   // automatic slack moves it later, never past 2^31 ahead
    EXPECT_GE(s32(t.expiry - e), 0);
    EXPECT_GT(s32(t.expiry - u32(tick_count)), 0);
    run_to(tick_count + 1);
    // The argument starts from the count the previous call left, so the wheel ends 301 ticks on,
    // past a full turn of the 256 level 1 slots.
    run_to(tick_count + 300);
    EXPECT_TRUE(rec.log.empty());
    timer_cancel(&t);
}

TEST_F(WheelTest, LateRunFiresEverythingDueNeverEarly) {
    start_at(1000);
    wheel_timer a, b, c;
    arm(&a, 1);
    arm(&b, 2);
    arm(&c, 3);
    timer_modify_pinned(&a, 1000);
    timer_modify_pinned(&b, 1500);
    timer_modify_pinned(&c, 1501);
    run_to(1500);   // a long gap, as after a stopped tick
    ASSERT_EQ(rec.log.size(), 2u);
    EXPECT_EQ(rec.log[0].first, 1u);
    EXPECT_EQ(rec.log[1].first, 2u);
    EXPECT_TRUE(timer_pending(&c));
    run_to(1501);
    EXPECT_EQ(rec.log.size(), 3u);
}

TEST_F(WheelTest, NextExpiryMatchesBruteForceMinimum) {
    std::mt19937 rng(11);
    const u64 start = 0xffff0000ull;
    start_at(start);
    constexpr int n = 300;
    std::vector<wheel_timer> timers(n);
    std::vector<u32> expiry(n);
    for (int i = 0; i < n; i++) {
        u32 d = rng() % (1u << (rng() % 27 + 1));
        expiry[i] = u32(start) + d;
        // Every fifth timer is deferrable. These still fire in run_to but must not count towards
        // the next expiry, so the search below skips them.
        arm(&timers[i], u32(i), i % 5 == 0);
        // Pinned arming leaves the expiry without slack, so expiry[i] is the exact value to
        // compare with.
        timer_modify_pinned(&timers[i], expiry[i]);
    }
    u64 tck = start;
    for (int step = 0; step < 300; step++) {
        tck += rng() % 3000;
        run_to(tck);
        u32 now = u32(tck);
        u32 best = now + 0x3fffffff;
        bool any = false;
        for (int i = 0; i < n; i++) {
            if (i % 5 == 0 || !timer_pending(&timers[i])) continue;
            if (!any || s32(expiry[i] - best) < 0) best = expiry[i];
            any = true;
        }
        // With nothing to wait for, the answer is counted from the base's own clock, not from now.
        if (!any) best = this_cpu(wheel_base_slot)->base_clock + 0x3fffffff;
        if (s32(best - now) <= 0) best = now;
        ASSERT_EQ(wheel_next_expiry(now), best) << "step " << step;
    }
}

TEST_F(WheelTest, ModifyCancelAndPendingResults) {
    start_at(50);
    wheel_timer t;
    arm(&t, 0);
    EXPECT_EQ(timer_modify_if_pending(&t, 60), 0);
    EXPECT_FALSE(timer_pending(&t));
    EXPECT_EQ(timer_modify(&t, 60), 0);
    // The result tells whether the timer was already pending, even when the expiry does not
    // change.
    EXPECT_EQ(timer_modify(&t, 60), 1);
    EXPECT_EQ(timer_modify_if_pending(&t, 70), 1);
    EXPECT_EQ(t.expiry, 70u);
    EXPECT_EQ(timer_try_cancel(&t), 1);
    EXPECT_EQ(timer_try_cancel(&t), 0);
    EXPECT_EQ(timer_cancel(&t), 0);
    t.expiry = 55;
    timer_add(&t);
    EXPECT_EQ(timer_cancel_sync(&t), 1);
    wheel_timer none;
    wheel_timer_init(&none);
    none.callback = nullptr;
    EXPECT_DEATH(timer_modify(&none, 60), "");
    timer_modify(&t, 80);
    // The death check runs in a child process, so here the timer is still pending from the modify
    // above and has to be cancelled.
    EXPECT_DEATH(timer_add(&t), "");
    timer_cancel(&t);
}

// A callback sees itself as the running timer, and may re-arm itself.
wheel_timer self_timer;
// Starts at a value no cancel result in these tests has, so the check for -1 passes only if the
// callback ran.
int self_try_cancel = 99;
int self_runs;
void self_callback(u32) {
    self_try_cancel = timer_try_cancel(&self_timer);
    if (++self_runs < 3) timer_modify_pinned(&self_timer, u32(tick_count) + 1);
}

TEST_F(WheelTest, RunningCallbackCannotBeCancelledAndMayRearm) {
    start_at(10);
    self_runs = 0;
    self_timer.callback = self_callback;
    wheel_timer_init(&self_timer);
    timer_modify_pinned(&self_timer, 11);
    // The callback runs at ticks 11, 12 and 13; the third run does not re-arm, and the remaining
    // ticks show that nothing follows.
    for (u64 t = 11; t < 20; t++) run_to(t);
    EXPECT_EQ(self_runs, 3);
    EXPECT_EQ(self_try_cancel, -1);
    EXPECT_FALSE(timer_pending(&self_timer));
}

// A second is 100 ticks here: a remainder below 25 rounds down, others up. CPU 1 adds its 3 ticks
// before rounding and takes them off after: 1021 becomes 1024, then 1000, then 997, while 1022
// reaches 1025 and ends at 1097.
TEST_F(WheelTest, WholeSecondRounding) {
    start_at(0);
    struct row {
        u32 in;
        int cpu;
        u32 out;
    } rows[] = {
        {1024, 0, 1000}, {1025, 0, 1100}, {1000, 0, 1000},
        {1021, 1, 997},  {1022, 1, 1097},   // CPU 1 rounds 3 ticks earlier
    };
    for (const row& r : rows) EXPECT_EQ(tick_round_to_second(r.in, r.cpu), r.out) << r.in << "/" << r.cpu;
    EXPECT_EQ(tick_round_up_to_second(1001, 0), 1100u);
    EXPECT_EQ(tick_round_delay_to_second(1024, 0), 1000u);
    start_at(1000);
    EXPECT_EQ(tick_round_to_second(1010, 0), 1010u);   // rounds to the present: unchanged
}

// A dead CPU's timers, from every level of its wheel, move to the CPU that adopts them: each
// fires once there, in expiry order, and the dead CPU's base is left empty.
TEST_F(WheelTest, AdoptedTimersFireOnceOnTheAdoptingCpu) {
    host_cpu_area cpu1(1);   // its wheel apart from CPU 0's
    const u64 base = 0x1000;
    start_at(base);
    wheel_base_init(1);
    const u32 delays[] = {0, 7, 300, 1u << 15, 1u << 21};
    wheel_timer timers[6];
    host_set_current_cpu(1);   // armed while CPU 1 still ran
    for (int i = 0; i < 6; i++) {
        arm(&timers[i], u32(i), i == 5);
        // The deferrable timer 5 is due at 40, between timers 1 and 2, so adoption has to carry it
        // over in its place in the order.
        timers[i].expiry = u32(base) + (i < 5 ? delays[i] : 40);
        timer_add_on_cpu(&timers[i], 1);
    }
    host_set_current_cpu(0);
    EXPECT_EQ(wheel_timers_adopt(0), 0u);   // its own wheel: nothing to take
    EXPECT_EQ(wheel_timers_adopt(1), 6u);
    EXPECT_EQ(wheel_timers_adopt(1), 0u);
    host_set_current_cpu(1);
    run_to(base + (1u << 22));
    host_set_current_cpu(0);
    EXPECT_TRUE(rec.log.empty());   // nothing stayed behind on the dead CPU
    // The run on CPU 1 moved the shared count past all the expiries; putting it back makes them
    // lie ahead again for CPU 0, whose wheel has not run yet.
    tick_count = base;
    // A timer moved over can still be changed and cancelled from its new base.
    EXPECT_EQ(timer_modify_pinned(&timers[3], u32(base) + 500), 1);
    EXPECT_EQ(timer_cancel(&timers[2]), 1);
    run_to(base + (1u << 22));
    // Timer 2 was cancelled and timer 3 brought forward from 32768 to 500, so the delays run 0, 7,
    // 40, 500 and 2^21.
    const std::vector<u32> order = {0, 1, 5, 3, 4};
    ASSERT_EQ(rec.log.size(), order.size());
    for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(rec.log[i].first, order[i]);
    for (auto& t : timers) EXPECT_FALSE(timer_pending(&t));
    // TearDown rebuilds the base of CPU 0 only.
    wheel_base_init(1);
}

}  // namespace
}  // namespace kern
