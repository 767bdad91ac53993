// The chain walk on host tasks that block without sleeping: boost through two owners,
// de-boost when the waiter leaves, deadlock detection, the depth report and arrival order.
#include <string>

#include "base/log.h"
#include "sched/pi_mutex.h"
#include "sched/tests/sched_fixture.h"

namespace kern {
namespace {

// The log sink is a plain function pointer with no context argument, so the captured text lives at
// namespace scope and outlasts each test; a test clears it before it looks at it.
std::string log_text;
void capture(const char* text, size_t len) { log_text.append(text, len); }

// Nothing here sleeps: block() and leave() only queue and unqueue a waiter under the mutex's
// wait_lock, so one host thread can play every task in a chain. Each waiter w[i] serves one
// blocked task at a time and must leave before it is used again.
class pi_chain_test : public SchedFixture {
protected:
    pi_mutex m1, m2, m3;
    pi_mutex_waiter w[4];
    // Read when the fixture is built, before a test lowers the global limit, so TearDown can put
    // it back.
    u32 saved_limit = pi_chain_depth_limit;
    void SetUp() override {
        SchedFixture::SetUp();
        pi_mutex_init(&m1, "m1");
        pi_mutex_init(&m2, "m2");
        pi_mutex_init(&m3, "m3");
        for (auto& h : t) prio_list_head_init(&h.task.inherit_waiters);
        w[0] = w[1] = w[2] = w[3] = {};
    }
    void TearDown() override {
        pi_chain_depth_limit = saved_limit;
        log_set_sink(nullptr);
        SchedFixture::TearDown();
    }
    // Stores the bare task pointer, with the pi_has_waiters bit clear.
    void own(pi_mutex* m, task_record* owner) { m->owner_word = reinterpret_cast<uptr>(owner); }
    int block(pi_mutex* m, int i, task_record* x, int detect = 0) {
        spinlock_raw_acquire(&m->wait_lock);
        int r = pi_mutex_block(m, &w[i], x, detect);
        spinlock_raw_release(&m->wait_lock);
        return r;
    }
    void leave(pi_mutex* m, int i, task_record* x) {
        spinlock_raw_acquire(&m->wait_lock);
        pi_mutex_remove_waiter(m, &w[i], x);
        spinlock_raw_release(&m->wait_lock);
    }
    // Sets both priorities because a de-boost falls back to normal_priority. Below 100 means
    // real-time: 10 gets rt_sched_class, 139 gets fair_sched_class.
    void set_prio(task_record* x, int p) {
        x->priority = x->normal_priority = p;
        x->class_ops = p < 100 ? &rt_sched_class : &fair_sched_class;
    }
};

// T1 waits on M1 owned by T2, T2 waits on M2 owned by T3.
TEST_F(pi_chain_test, boost_travels_the_chain_and_leaves_with_the_waiter) {
    task_record *t1 = &t[0].task, *t2 = &t[1].task, *t3 = &t[2].task;
    set_prio(t1, 10);
    set_prio(t2, 139);
    set_prio(t3, 139);
    own(&m1, t2);
    own(&m2, t3);
    // The far link comes first: T2 must already wait on m2 when T1 blocks on m1, or the walk would
    // end at T2.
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
    // The boost to 10 changed only priority; normal_priority kept the 139 to return to.
    EXPECT_EQ(t3->normal_priority, 139);
}

TEST_F(pi_chain_test, a_chain_back_to_the_waiter_is_a_deadlock) {
    task_record *t2 = &t[1].task, *t3 = &t[2].task;
    set_prio(t2, 120);
    set_prio(t3, 120);
    own(&m1, t2);
    own(&m2, t3);
    EXPECT_EQ(block(&m2, 1, t2), 0);
    // T3 waits for T2, which already waits for T3, so the walk comes back to its start.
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
    // Cleared so that a report made earlier cannot silence the one expected here.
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
    // A lower number wins: c at 40 passes a and b at 50, and the owner's boost follows from 50 to
    // 40.
    EXPECT_EQ(pi_mutex_next_owner(&m1), c);
    EXPECT_EQ(owner->priority, 40);
    // Free with waiters: a newcomer of equal priority does not overtake the top waiter.
    leave(&m1, 2, c);
    // No owner, but the waiters bit is set: a and b are still queued.
    m1.owner_word = pi_has_waiters;
    task_record* late = &t[4].task;
    set_prio(late, 50);
    spinlock_raw_acquire(&m1.wait_lock);
    // The newcomer has no queued waiter, hence the null; its 50 only ties with a's.
    EXPECT_EQ(pi_mutex_try_take_owner(&m1, late, nullptr), 0);
    EXPECT_EQ(pi_mutex_try_take_owner(&m1, b, &w[1]), 0);
    EXPECT_EQ(pi_mutex_try_take_owner(&m1, a, &w[0]), 1);
    spinlock_raw_release(&m1.wait_lock);
    EXPECT_EQ(pi_mutex_owner(&m1), a);
    // b is still queued, so the bit must survive the change of owner.
    EXPECT_EQ(m1.owner_word & pi_has_waiters, pi_has_waiters);
    EXPECT_EQ(a->inherit_blocked_on, nullptr);
}

}  // namespace
}  // namespace kern
