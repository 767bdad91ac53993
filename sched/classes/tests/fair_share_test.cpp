// CPU time by weight, the tick's end of slice, yield and the precise tick, on a hand-run clock.
#include "fair_fixture.h"

namespace kern {

namespace {

// Entry i of ran belongs to trio[i]. Both ran and total are nanoseconds on the fake clock, so they
// can be compared directly.
struct share_run {
    u64 ran[3];
    u64 total;
};

}  // namespace

class FairShare : public FairFixture {
public:
    // measure() takes a pointer to a member without parameters, and such a pointer can't carry
    // tick()'s default argument. It is public because a test's class, derived from this one, may
    // not form &FairShare::name for a protected member.
    void periodic_step() { tick(); }

protected:
    task_record* trio[3];
    // cur is already the running entity from SetUp, so only the other two are enqueued, the nice-5
    // one after its weight is set.
    void start_trio() {
        trio[0] = &cur.task;
        trio[1] = &t[0].task;
        trio[2] = &t[1].task;
        set_nice(trio[2], 5);
        enqueue(trio[1]);
        enqueue(trio[2]);
    }
    u64 weight_sum() { return u64(trio[0]->fair.weight) + trio[1]->fair.weight + trio[2]->fair.weight; }
    share_run measure(void (FairShare::*step)(), int steps) {
        u64 before[3];
        for (int i = 0; i < 3; ++i) before[i] = trio[i]->fair.run_total_ns;
        u64 start = fake_now_ns;
        for (int i = 0; i < steps; ++i) (this->*step)();
        // Brings the running task's total up to date before it is read.
        lock();
        fair_update_current(&rq()->fair_sub);
        unlock();
        share_run r{};
        for (int i = 0; i < 3; ++i) r.ran[i] = trio[i]->fair.run_total_ns - before[i];
        r.total = fake_now_ns - start;
        return r;
    }
};

TEST_F(FairShare, WeightsNiceZeroZeroFiveShareOneSecondByTheTick) {
    start_trio();
    share_run r = measure(&FairShare::periodic_step, 100);   // one simulated second
    ASSERT_EQ(r.total, 1'000'000'000u);
    // Exact equality: across the switches no nanosecond is lost or charged twice.
    EXPECT_EQ(r.ran[0] + r.ran[1] + r.ran[2], r.total);
    for (int i = 0; i < 3; ++i) {
        double ideal = double(r.total) * trio[i]->fair.weight / double(weight_sum());
        // The tick ends slices only at 10 ms boundaries: each share is right to 1% of the second.
        EXPECT_NEAR(double(r.ran[i]), ideal, 0.01 * double(r.total)) << "task " << i;
    }
}

// The precise tick ends every slice exactly; here the test plays the timer.
namespace {
// Meaningful only while the timer's state is nonzero.
u64 armed_at;
bool hires_on(int) { return true; }
u64 now_of(int) { return fake_now_ns; }
void arm(precise_timer* tm, u64 expiry, u64) {
    armed_at = expiry;
    tm->state = 1;
}
}  // namespace

class FairPrecise : public FairShare {
protected:
    // The base saves scheduler_feature_bits, so it must run before the bits change here; its
    // TearDown then restores them.
    void SetUp() override {
        FairShare::SetUp();
        precise_clock_hires_active = hires_on;
        precise_clock_now_ns = now_of;
        precise_timer_arm = arm;
        armed_at = 0;
        scheduler_feature_bits |= 1u << sched_feat_precise_tick;
        scheduler_feature_bits &= ~(1u << sched_feat_tick_with_precise);
    }
    void TearDown() override {
        precise_clock_hires_active = nullptr;
        precise_clock_now_ns = nullptr;
        precise_timer_arm = nullptr;
        rq()->precise_tick_timer.state = 0;
        FairShare::TearDown();
    }
    u64 next_tick = 0;
    // Runs to the earlier of the armed expiry and the next periodic tick.
    void precise_step() {
        // Zero means no tick is planned yet. From the first step on, periodic ticks keep a fixed
        // grid, wherever slices end.
        if (!next_tick) next_tick = fake_now_ns + tick_length_ns;
        precise_timer* tm = &rq()->precise_tick_timer;
        // The signed difference keeps the order right if the counter wraps. On a tie the periodic
        // tick goes first and the timer, still armed, can fire in the next step.
        if (tm->state && s64(armed_at - next_tick) < 0) {
            // An expiry already passed fires at the present time, so the clock never runs
            // backwards.
            if (s64(armed_at - fake_now_ns) > 0) fake_now_ns = armed_at;
            // Cleared before firing, because arm() may set it again during the calls below;
            // clearing it afterwards would lose that new expiry.
            tm->state = 0;
            precise_tick_fire(tm);
            if (resched_marked(running())) reschedule();
        } else {
            fake_now_ns = next_tick;
            next_tick += tick_length_ns;
            tick_count_advance(1);
            sched_periodic_tick();
            if (resched_marked(running())) reschedule();
        }
    }
};

TEST_F(FairPrecise, WeightsShareOneSecondWithinOnePercentEach) {
    start_trio();
    // SetUp made cur current before the timer hooks were installed; this is the first pick made
    // with them.
    reschedule();
    u64 start = fake_now_ns;
    u64 before[3];
    for (int i = 0; i < 3; ++i) before[i] = trio[i]->fair.run_total_ns;
    while (fake_now_ns - start < 1'000'000'000) precise_step();
    lock();
    fair_update_current(&rq()->fair_sub);
    unlock();
    // The last step may overshoot the second, so the ideal shares use the time that really passed.
    u64 total = fake_now_ns - start;
    for (int i = 0; i < 3; ++i) {
        double ran = double(trio[i]->fair.run_total_ns - before[i]);
        double ideal = double(total) * trio[i]->fair.weight / double(weight_sum());
        // Relative to each task's own share, unlike the tick test: a 100 ms share may be off by 1
        // ms, not 10.
        EXPECT_NEAR(ran, ideal, 0.01 * ideal) << "task " << i;
    }
}

TEST_F(FairPrecise, PeriodicTickChargesButNeverPreemptsWhileArmed) {
    start_trio();
    // Marked armed by hand and never fired, as tick() doesn't play the timer.
    rq()->precise_tick_timer.state = 1;
    u64 before = cur.task.fair.run_total_ns;
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(running(), &cur.task);
    EXPECT_EQ(cur.task.fair.run_total_ns - before, 50'000'000u);
}

TEST_F(FairFixture, SingleTaskIsNeverPreemptedByTheTick) {
    for (int i = 0; i < 50; ++i) {
        tick();
        ASSERT_EQ(running(), &cur.task);
        ASSERT_FALSE(resched_marked(&cur.task));
    }
}

TEST_F(FairFixture, TickEndsTheSliceOnceItRanPastItsShare) {
    enqueue(&t[0].task);
    u64 ideal = fair_slice(2, &cur.task.fair);
    ASSERT_EQ(ideal, fair_latency_ns / 2);
    // The two ticks add up to ideal + 1000 ns, so the switch must fall within 1 us of the slice's
    // end.
    tick(ideal - 1000);   // not yet
    EXPECT_EQ(running(), &cur.task);
    tick(2000);
    EXPECT_EQ(running(), &t[0].task);
}

TEST_F(FairFixture, YieldLetsTheOtherRunAndAloneKeepsRunning) {
    yield_cpu_sim();
    EXPECT_EQ(running(), &cur.task);
    t[0].task.fair.virtual_ns = 500'000;   // behind cur: without the yield cur stays leftmost
    enqueue(&t[0].task);
    advance(100'000);
    yield_cpu_sim();
    EXPECT_EQ(running(), &t[0].task);
}

}  // namespace kern
