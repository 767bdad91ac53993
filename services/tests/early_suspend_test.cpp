// Early suspend with the work items run by hand: the handler order by level (equal levels in
// registration order, resumed in reverse), a handler registered while the display is off, a
// sleep request withdrawn before its work ran, the main wake lock's hold and release, and the
// sleep worker's stop at the on state and its pause after a resume with no new event.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "base/wake_source.h"
#include "core/kernel/init_runner.h"
#include "sched/host/host_cpus.h"
#include "services/early_suspend.h"
#include "services/suspend.h"

namespace kern {
namespace {

std::string calls;
struct named_handler {
    early_suspend_handler h;
    char tag;
};
void tagged_suspend(early_suspend_handler* h) { calls += std::string("s") + reinterpret_cast<named_handler*>(h)->tag + " "; }
void tagged_resume(early_suspend_handler* h) { calls += std::string("r") + reinterpret_cast<named_handler*>(h)->tag + " "; }

int pauses;
void counting_pause() { pauses++; }
int attempts;
int p_valid(int) {
    attempts++;
    return 0;   // refused at once: the attempt ends with -19
}
int p_enter(int) { return 0; }
const sleep_platform_ops refusing = {.valid = p_valid, .begin = nullptr, .prepare = nullptr,
                                     .prepare_late = nullptr, .enter = p_enter, .wake = nullptr,
                                     .finish = nullptr, .suspend_again = nullptr, .end = nullptr,
                                     .recover = nullptr};

class early_suspend_test : public ::testing::Test {
protected:
    named_handler a{{{}, 10, tagged_suspend, tagged_resume}, 'a'};
    named_handler b{{{}, 5, tagged_suspend, tagged_resume}, 'b'};
    named_handler c{{{}, 10, tagged_suspend, tagged_resume}, 'c'};
    u32 saved_run_state = 0;

    void SetUp() override {
        log_set_sink([](const char*, size_t) {});
        calls.clear();
        early_suspend_work_queue = sleep_work_queue = nullptr;   // the items are run by hand
        early_suspend_state = 0;
        requested_sleep_state = 0;
        wake_source_init(&main_wake_lock, "main");
        wakeup_hold(&main_wake_lock);
        sleep_idle_pause = counting_pause;
        pauses = attempts = 0;
        saved_run_state = system_run_state;
        system_run_state = 1;
    }
    void TearDown() override {
        wakeup_release(&main_wake_lock);
        early_suspend_state = 0;
        requested_sleep_state = 0;
        sleep_platform_ops_ptr = nullptr;
        system_run_state = saved_run_state;
        wakeup_events_check_enabled = 0;
        log_set_sink(nullptr);
    }
    template <typename F>
    static void as_task(F&& f) {
        host_cpus_run_each(1, [&](int) { f(); });
    }
};

TEST_F(early_suspend_test, handlers_run_by_level_and_equal_levels_in_registration_order) {
    as_task([&] {
        for (named_handler* h : {&a, &b, &c}) early_suspend_register(&h->h);
        suspend_state_request(3);
        display_off_work_run();
        EXPECT_EQ(early_suspend_state, early_suspend_requested | early_suspend_suspended);
        EXPECT_FALSE(wake_source_active(&main_wake_lock));   // dropped once the display is off
        suspend_state_request(0);
        EXPECT_TRUE(wake_source_active(&main_wake_lock));    // held again at once
        display_on_work_run();
        EXPECT_EQ(early_suspend_state, 0u);
        for (named_handler* h : {&a, &b, &c}) early_suspend_unregister(&h->h);
    });
    EXPECT_EQ(calls, "sb sa sc rc ra rb ");
    EXPECT_EQ(a.h.link.next, reinterpret_cast<list_node*>(0x100100));
    EXPECT_EQ(a.h.link.prev, reinterpret_cast<list_node*>(0x200200));
}

TEST_F(early_suspend_test, a_handler_registered_while_the_display_is_off_suspends_at_once) {
    as_task([&] {
        suspend_state_request(3);
        display_off_work_run();
        early_suspend_register(&a.h);
        EXPECT_EQ(calls, "sa ");
        early_suspend_unregister(&a.h);
    });
}

TEST_F(early_suspend_test, a_sleep_request_withdrawn_before_its_work_ran_runs_no_handler) {
    as_task([&] {
        early_suspend_register(&a.h);
        suspend_state_request(3);
        suspend_state_request(0);
        display_off_work_run();   // finds the request gone
        display_on_work_run();    // finds nothing suspended
        EXPECT_EQ(early_suspend_state, 0u);
        EXPECT_TRUE(wake_source_active(&main_wake_lock));
        // The same state twice queues nothing more: one pass of handlers.
        suspend_state_request(3);
        suspend_state_request(3);
        display_off_work_run();
        display_off_work_run();
        early_suspend_unregister(&a.h);
    });
    EXPECT_EQ(calls, "sa ");
}

TEST_F(early_suspend_test, the_sleep_worker_stops_at_the_on_state_and_pauses_after_a_quiet_resume) {
    sleep_platform_ops_ptr = &refusing;
    wakeup_release(&main_wake_lock);   // the worker waits while any source is active
    as_task([&] {
        EXPECT_FALSE(sleep_attempt_run());   // on: no attempt, not queued again
        EXPECT_EQ(attempts, 0);
        requested_sleep_state = 3;
        EXPECT_TRUE(sleep_attempt_run());
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(pauses, 1);   // no event came during the attempt
        // A state outside 1..3 makes no attempt but the worker goes on.
        requested_sleep_state = 7;
        EXPECT_TRUE(sleep_attempt_run());
        EXPECT_EQ(attempts, 1);
        // Not running yet (or shutting down): no attempt.
        requested_sleep_state = 3;
        system_run_state = 2;
        EXPECT_TRUE(sleep_attempt_run());
        EXPECT_EQ(attempts, 1);
    });
    wakeup_hold(&main_wake_lock);
}

}  // namespace
}  // namespace kern
