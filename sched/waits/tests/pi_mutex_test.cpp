// The chain walk on host tasks that block without sleeping: boost through two owners,
// de-boost when the waiter leaves or is made less urgent (down the whole chain), deadlock
// detection, the depth report and arrival order.
#include <string>

#include "base/log.h"
#include "sched/waits/pi_mutex.h"
#include "sched/classes/policy.h"
#include "sched/tests/sched_fixture.h"

namespace kern {
namespace {

std::string log_text;
void capture(const char* text, size_t len) { log_text.append(text, len); }

class pi_chain_test : public SchedFixture {
protected:
    pi_mutex m1, m2, m3;
    pi_mutex_waiter w[6];
    u32 saved_limit = pi_chain_depth_limit;
    void SetUp() override {
        SchedFixture::SetUp();
        pi_mutex_init(&m1, "m1");
        pi_mutex_init(&m2, "m2");
        pi_mutex_init(&m3, "m3");
        for (auto& h : t) prio_list_head_init(&h.task.inherit_waiters);
        for (auto& x : w) x = {};
    }
    void TearDown() override {
        pi_chain_depth_limit = saved_limit;
        log_set_sink(nullptr);
        SchedFixture::TearDown();
    }
    void own(pi_mutex* m, task_record* owner) { m->owner_word = reinterpret_cast<uptr>(owner); }
    int block(pi_mutex* m, int i, task_record* x, int detect = 0) {
        u32 flags = spinlock_acquire_irqsave(&m->wait_lock);   // as the slow paths hold it
        int r = pi_mutex_block(m, &w[i], x, detect);
        spinlock_release_irqrestore(&m->wait_lock, flags);
        return r;
    }
    void leave(pi_mutex* m, int i, task_record* x) {
        u32 flags = spinlock_acquire_irqsave(&m->wait_lock);
        pi_mutex_remove_waiter(m, &w[i], x);
        spinlock_release_irqrestore(&m->wait_lock, flags);
    }
    void set_prio(task_record* x, int p) {
        x->priority = x->normal_priority = p;
        x->class_ops = p < 100 ? &rt_sched_class : &fair_sched_class;
    }
};

// T1 waits on M1 owned by T2, and so on to the last owner; a second waiter X (priority 20)
// waits on the mutex at `extra` (1-based, 0 none). T1 (10) then stops boosting, by a policy
// change or by leaving its mutex (a time-out). Every owner behind X keeps X's priority, the
// others return to 139. A walk that stops where X takes over leaves the owners further down
// at 10.
TEST_F(pi_chain_test, a_boost_goes_away_down_the_whole_chain) {
    struct {
        int tasks, extra;
        bool by_policy;
    } cases[] = {
        {3, 0, true}, {3, 1, true}, {3, 2, true}, {4, 1, true}, {4, 2, true}, {4, 3, true},
        {3, 0, false}, {3, 1, false}, {3, 2, false}, {4, 1, false}, {4, 2, false}, {4, 3, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tasks << " tasks, X on M" << c.extra << (c.by_policy ? ", policy" : ", leaves"));
        TearDown();
        SetUp();
        pi_mutex* m[] = {&m1, &m2, &m3};
        task_record* ch[4];
        for (int i = 0; i < c.tasks; i++) {
            ch[i] = &t[i].task;
            set_prio(ch[i], 139);
            ch[i]->static_priority = 139;
        }
        task_record* x = &t[4].task;
        set_prio(x, 20);
        const s32 rt89 = 89;   // priority 10
        ASSERT_EQ(task_policy_set_kernel(ch[0], sched_policy_fifo, &rt89), 0);
        ASSERT_EQ(ch[0]->priority, 10);
        for (int i = 0; i + 1 < c.tasks; i++) own(m[i], ch[i + 1]);
        for (int i = c.tasks - 2; i >= 1; i--) ASSERT_EQ(block(m[i], i, ch[i]), 0);
        if (c.extra) {
            ASSERT_EQ(block(m[c.extra - 1], 5, x), 0);
        }
        ASSERT_EQ(block(m[0], 0, ch[0]), 0);
        for (int i = 1; i < c.tasks; i++) ASSERT_EQ(ch[i]->priority, 10) << "T" << i + 1;
        if (c.by_policy) {
            const s32 none = 0;
            ASSERT_EQ(task_policy_set_kernel(ch[0], sched_policy_normal, &none), 0);
            EXPECT_EQ(ch[0]->priority, 139);
            EXPECT_EQ(w[0].list_entry.prio, 139);
        } else {
            leave(m[0], 0, ch[0]);
        }
        for (int i = 1; i < c.tasks; i++) {
            int want = c.extra && i >= c.extra ? 20 : 139;
            EXPECT_EQ(ch[i]->priority, want) << "T" << i + 1;
            EXPECT_EQ(ch[i]->class_ops, want < 100 ? &rt_sched_class : &fair_sched_class) << "T" << i + 1;
            if (i + 1 < c.tasks) {
                EXPECT_EQ(w[i].list_entry.prio, want) << "waiter of T" << i + 1;
            }
        }
    }
}

// T2 owns M1 (T1 waits, 10) and M3 (Y waits, 30) and waits on M2 owned by T3. T1 made less
// urgent stays M1's top waiter, but T2 is now led by Y: T3 must follow T2 down to 30.
TEST_F(pi_chain_test, an_owner_led_by_another_mutex_passes_its_lowering_on) {
    task_record *t1 = &t[0].task, *t2 = &t[1].task, *t3 = &t[2].task, *y = &t[3].task;
    set_prio(t1, 10);
    set_prio(t2, 139);
    set_prio(t3, 139);
    set_prio(y, 30);
    own(&m1, t2);
    own(&m3, t2);
    own(&m2, t3);
    EXPECT_EQ(block(&m2, 1, t2), 0);
    EXPECT_EQ(block(&m3, 3, y), 0);
    EXPECT_EQ(block(&m1, 0, t1), 0);
    EXPECT_EQ(t3->priority, 10);
    set_prio(t1, 120);
    pi_priority_adjust(t1);
    EXPECT_EQ(pi_mutex_top_waiter(&m1), &w[0]);
    EXPECT_EQ(t2->priority, 30);
    EXPECT_EQ(w[1].list_entry.prio, 30);
    EXPECT_EQ(t3->priority, 30);
}

// T1 waits on M1 owned by T2, T2 waits on M2 owned by T3.
TEST_F(pi_chain_test, boost_travels_the_chain_and_leaves_with_the_waiter) {
    task_record *t1 = &t[0].task, *t2 = &t[1].task, *t3 = &t[2].task;
    set_prio(t1, 10);
    set_prio(t2, 139);
    set_prio(t3, 139);
    own(&m1, t2);
    own(&m2, t3);
    EXPECT_EQ(block(&m2, 1, t2), 0);
    EXPECT_EQ(t3->priority, 139);
    EXPECT_EQ(block(&m1, 0, t1), 0);
    EXPECT_EQ(t2->priority, 10);
    EXPECT_EQ(t3->priority, 10);
    EXPECT_EQ(t3->class_ops, &rt_sched_class);
    EXPECT_EQ(w[1].list_entry.prio, 10);   // T2's waiter was requeued at its new priority
    leave(&m1, 0, t1);
    EXPECT_EQ(t2->priority, 139);
    EXPECT_EQ(t3->priority, 139);
    EXPECT_EQ(t3->class_ops, &fair_sched_class);
    EXPECT_EQ(t3->normal_priority, 139);
}

TEST_F(pi_chain_test, a_chain_back_to_the_waiter_is_a_deadlock) {
    task_record *t2 = &t[1].task, *t3 = &t[2].task;
    set_prio(t2, 120);
    set_prio(t3, 120);
    own(&m1, t2);
    own(&m2, t3);
    EXPECT_EQ(block(&m2, 1, t2), 0);
    EXPECT_EQ(block(&m1, 2, t3, 1), -edeadlk);
    // Without detection the walk just stops.
    leave(&m1, 2, t3);
    EXPECT_EQ(block(&m1, 2, t3, 0), 0);
}

TEST_F(pi_chain_test, a_chain_past_the_depth_limit_stops_boosting_and_is_reported_once) {
    task_record *t1 = &t[0].task, *t2 = &t[1].task, *t3 = &t[2].task, *t4 = &t[3].task;
    set_prio(t1, 10);
    for (task_record* x : {t2, t3, t4}) set_prio(x, 139);
    own(&m1, t2);
    own(&m2, t3);
    own(&m3, t4);
    block(&m3, 2, t3);
    block(&m2, 1, t2);
    log_text.clear();
    log_set_sink(capture);
    pi_chain_depth_limit = 1;   // one owner beyond the blocked-on mutex's
    pi_chain_depth_reported = 0;
    EXPECT_EQ(block(&m1, 0, t1, 1), -edeadlk);
    EXPECT_EQ(t2->priority, 10);
    EXPECT_EQ(t3->priority, 10);
    EXPECT_EQ(t4->priority, 139);   // past the limit
    EXPECT_NE(log_text.find("longer than 1"), std::string::npos);
    leave(&m1, 0, t1);
    log_text.clear();
    EXPECT_EQ(block(&m1, 0, t1, 1), -edeadlk);
    EXPECT_EQ(log_text, "");   // once per limit value
    leave(&m1, 0, t1);
}

TEST_F(pi_chain_test, equal_priorities_are_served_in_arrival_order) {
    task_record *a = &t[0].task, *b = &t[1].task, *c = &t[2].task, *owner = &t[3].task;
    set_prio(a, 50);
    set_prio(b, 50);
    set_prio(c, 40);
    set_prio(owner, 120);
    own(&m1, owner);
    block(&m1, 0, a);
    block(&m1, 1, b);
    EXPECT_EQ(pi_mutex_next_owner(&m1), a);
    EXPECT_EQ(owner->priority, 50);
    block(&m1, 2, c);
    EXPECT_EQ(pi_mutex_next_owner(&m1), c);
    EXPECT_EQ(owner->priority, 40);
    // Free with waiters: a newcomer of equal priority does not overtake the top waiter.
    leave(&m1, 2, c);
    m1.owner_word = pi_has_waiters;
    task_record* late = &t[4].task;
    set_prio(late, 50);
    spinlock_raw_acquire(&m1.wait_lock);
    EXPECT_EQ(pi_mutex_try_take_owner(&m1, late, nullptr), 0);
    EXPECT_EQ(pi_mutex_try_take_owner(&m1, b, &w[1]), 0);
    EXPECT_EQ(pi_mutex_try_take_owner(&m1, a, &w[0]), 1);
    spinlock_raw_release(&m1.wait_lock);
    EXPECT_EQ(pi_mutex_owner(&m1), a);
    EXPECT_EQ(m1.owner_word & pi_has_waiters, pi_has_waiters);
    EXPECT_EQ(a->inherit_blocked_on, nullptr);
}

}  // namespace
}  // namespace kern
