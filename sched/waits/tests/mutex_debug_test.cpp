// Each sleeping-mutex check reports its own line once, then lock debugging is off and every
// further failure is silent; the hooks' stores happen either way.
#include <string>

#include "base/log.h"
#include "sched/waits/mutex.h"
#include "sched/waits/mutex_debug.h"
#include "sched/tests/sched_fixture.h"

namespace kern {
namespace {

// Collects what the log sink receives; it is global because the sink is a plain function, so each
// run has to clear it first.
std::string log_text;
void capture(const char* text, size_t len) { log_text.append(text, len); }

class mutex_debug_test : public SchedFixture {
public:   // the broken cases below reach into the fixture
    using SchedFixture::cur;
    using SchedFixture::t;
    sleeping_mutex m;
    mutex_sleeper_record w;

protected:
    void SetUp() override {
        SchedFixture::SetUp();
        mutex_init(&m);
        log_set_sink(capture);
    }
    // The broken cases leave checking off, and the flag is global, so it is turned on again for
    // whatever test runs next.
    void TearDown() override {
        log_set_sink(nullptr);
        lock_checking_enabled = 1;
        SchedFixture::TearDown();
    }
    // Runs one broken case with checking on, then again: one report, then silence.
    void expect_reported_once(int line, void (*breakit)(mutex_debug_test*)) {
        // The first run needs checking on and a zero line, so that the line seen afterwards can
        // only come from this case.
        lock_checking_enabled = 1;
        mutex_debug_reported_line = 0;
        log_text.clear();
        breakit(this);
        EXPECT_EQ(mutex_debug_reported_line, line);
        EXPECT_NE(log_text, "") << line;
        EXPECT_EQ(lock_checking_enabled, 0) << line;
        // Checking stays off, as the first report left it. Zeroing the line lets a second report
        // show up even if it would carry the same number.
        mutex_debug_reported_line = 0;
        log_text.clear();
        breakit(this);
        EXPECT_EQ(mutex_debug_reported_line, 0) << line;
        EXPECT_EQ(log_text, "") << line;
    }
};

// Each case breaks one rule and keeps the conditions of the other checks in that hook true, so the
// expected number identifies the check that fired. The lambdas capture nothing, as the function
// pointer type demands, and reach all state through the fixture. Every case runs twice on the same
// mutex and waiter, so it must put back what would disturb the next run.
TEST_F(mutex_debug_test, every_check_reports_its_line_then_falls_silent) {
    struct {
        int line;
        void (*breakit)(mutex_debug_test*);
    } cases[] = {
        {39, [](mutex_debug_test* f) {   // wake check without the wait lock
             mutex_debug_waiter_init(&f->m, &f->w);
             list_add_tail(&f->w.link, &f->m.waiters);
             mutex_debug_wake_check(&f->m, &f->w);
             // Unlinked by hand, since the wake check is not relied on to do it; the second run
             // would otherwise queue a linked node again.
             list_del_init(&f->w.link);
         }},
        {40, [](mutex_debug_test* f) {   // nobody waits
             spinlock_raw_acquire(&f->m.wait_lock);
             mutex_debug_waiter_init(&f->m, &f->w);
             mutex_debug_wake_check(&f->m, &f->w);
             spinlock_raw_release(&f->m.wait_lock);
         }},
        {41, [](mutex_debug_test* f) {   // a waiter whose self pointer is gone
             spinlock_raw_acquire(&f->m.wait_lock);
             mutex_debug_waiter_init(&f->m, &f->w);
             list_add_tail(&f->w.link, &f->m.waiters);
             // Only the self pointer is wrong here: the lock is held and the waiter is queued. The
             // init hook sets the pointer again on the next run.
             f->w.self = nullptr;
             mutex_debug_wake_check(&f->m, &f->w);
             list_del_init(&f->w.link);
             spinlock_raw_release(&f->m.wait_lock);
         }},
        {42, [](mutex_debug_test* f) {   // woken while not queued
             spinlock_raw_acquire(&f->m.wait_lock);
             mutex_debug_waiter_init(&f->m, &f->w);
             mutex_sleeper_record other;
             mutex_debug_waiter_init(&f->m, &other);
             list_add_tail(&other.link, &f->m.waiters);
             mutex_debug_wake_check(&f->m, &f->w);
             // The other waiter lives on this lambda's stack, so the head must let go of it before
             // the lambda returns.
             list_init(&f->m.waiters);
             spinlock_raw_release(&f->m.wait_lock);
         }},
        {47, [](mutex_debug_test* f) {   // freed while queued
             mutex_debug_waiter_init(&f->m, &f->w);
             list_add_tail(&f->w.link, &f->m.waiters);
             mutex_debug_waiter_free(&f->w);
             // Resetting the head empties the list without going through the links of a waiter
             // that has already been freed.
             list_init(&f->m.waiters);
         }},
        {54, [](mutex_debug_test* f) {   // added without the wait lock
             mutex_debug_waiter_init(&f->m, &f->w);
             mutex_debug_waiter_add(&f->m, &f->w, f->cur.stack);
         }},
        {63, [](mutex_debug_test* f) {   // removed when not queued
             mutex_debug_waiter_init(&f->m, &f->w);
             f->w.task = &f->cur.task;
             // The task and its blocked-on pointer agree with the waiter, which leaves the missing
             // queue entry as the only fault.
             f->cur.task.mutex_blocked_on = &f->w;
             mutex_debug_waiter_remove(&f->m, &f->w, f->cur.stack);
         }},
        {64, [](mutex_debug_test* f) {   // removed for another thread
             mutex_debug_waiter_init(&f->m, &f->w);
             list_add_tail(&f->w.link, &f->m.waiters);
             f->w.task = &f->t[0].task;
             f->cur.task.mutex_blocked_on = &f->w;
             // No unlinking follows, because the remove hook takes the waiter off the list itself,
             // as the good cycle below confirms.
             mutex_debug_waiter_remove(&f->m, &f->w, f->cur.stack);
         }},
        {65, [](mutex_debug_test* f) {   // the task sleeps in another waiter
             mutex_debug_waiter_init(&f->m, &f->w);
             list_add_tail(&f->w.link, &f->m.waiters);
             f->w.task = &f->cur.task;
             f->cur.task.mutex_blocked_on = nullptr;
             mutex_debug_waiter_remove(&f->m, &f->w, f->cur.stack);
         }},
        {77, [](mutex_debug_test* f) {   // a retired mutex released
             f->m.owner = &f->cur.task;
             // Retiring clears the self pointer, which is what the unlock check trips over. The
             // owner is set to the current task so that the ownership check has nothing to report.
             mutex_retire(&f->m);
             mutex_debug_unlock_check(&f->m);
             f->m.self = &f->m;
         }},
        {78, [](mutex_debug_test* f) {   // released by a task that does not own it
             f->m.owner = &f->t[0].task;
             mutex_debug_unlock_check(&f->m);
         }},
        {79, [](mutex_debug_test* f) {   // never initialised list head
             f->m.owner = &f->cur.task;
             // Null links differ from an empty list, whose head points at itself; the head is
             // rebuilt below for the cases that follow.
             f->m.waiters = {nullptr, nullptr};
             mutex_debug_unlock_check(&f->m);
             list_init(&f->m.waiters);
         }},
        {106, [](mutex_debug_test* f) {  // retired while held
             // A count of 0 marks the mutex as held and 1 as free. Both the count and the self
             // pointer are restored, or later uses of the mutex would fail.
             f->m.count = 0;
             mutex_retire(&f->m);
             f->m.count = 1;
             f->m.self = &f->m;
         }},
    };
    for (auto& c : cases) expect_reported_once(c.line, c.breakit);
}

// Walks a waiter through the order the hooks expect: init, task set, lock taken, queued, add, wake
// check, remove, unlock, free. The mutex itself then goes through acquire, release and retire.
TEST_F(mutex_debug_test, hooks_make_their_stores_and_a_good_cycle_reports_nothing) {
    lock_checking_enabled = 1;
    log_text.clear();
    mutex_debug_waiter_init(&m, &w);
    EXPECT_EQ(reinterpret_cast<uptr>(w.task), uptr(0x11111111));
    EXPECT_EQ(w.self, &w);
    // Init leaves a fixed value that is no task, so the real one must be stored before the remove
    // hook compares it with the thread.
    w.task = &cur.task;
    spinlock_raw_acquire(&m.wait_lock);
    list_add_tail(&w.link, &m.waiters);
    mutex_debug_waiter_add(&m, &w, cur.stack);
    EXPECT_EQ(cur.task.mutex_blocked_on, &w);
    mutex_debug_wake_check(&m, &w);
    // This one call unlinks the waiter and clears the pointers in both directions between it and
    // the task.
    mutex_debug_waiter_remove(&m, &w, cur.stack);
    spinlock_raw_release(&m.wait_lock);
    EXPECT_EQ(cur.task.mutex_blocked_on, nullptr);
    EXPECT_EQ(w.task, nullptr);
    EXPECT_TRUE(list_empty(&m.waiters));
    // Comes after the removal, since freeing a waiter that is still queued is reported.
    mutex_debug_waiter_free(&w);
    EXPECT_EQ(reinterpret_cast<uptr>(w.self), uptr(0x22222222));
    mutex_acquire(&m);
    EXPECT_EQ(m.owner, &cur.task);
    mutex_release(&m);
    EXPECT_EQ(m.owner, nullptr);
    mutex_retire(&m);
    EXPECT_EQ(m.self, nullptr);
    EXPECT_EQ(log_text, "");
    EXPECT_EQ(lock_checking_enabled, 1);
    // With checking off the release leaves the owner alone.
    m.self = &m;
    lock_checking_enabled = 0;
    mutex_acquire(&m);
    mutex_release(&m);
    // The owner was null after the first cycle, so the acquire stored it even with checking off.
    // It stays set after the release, so a non-null owner does not prove that the mutex is held.
    EXPECT_EQ(m.owner, &cur.task);
}

}  // namespace
}  // namespace kern
