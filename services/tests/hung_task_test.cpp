// The hung-task detector's scan over fake tasks linked into the task list, its sleep between
// scans on a fake sleep, and a write of the time-out waking the real detector task of a host
// CPU.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/host/testing/kernel_stack.h"
#include "base/host/testing/setting_text.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/log/taint.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "memory/host/testing/fake_node.h"
#include "sched/core/run_queue.h"
#include "sched/host/host_cpus.h"
#include "services/freezer.h"
#include "services/hung_task.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

std::string captured;
void capture(const char* text, size_t len) { captured.append(text, len); }

u32 reports(const std::string& name) {
    u32 n = 0;
    std::string line = "hung task: " + name + " (pid";
    for (size_t at = captured.find(line); at != std::string::npos; at = captured.find(line, at + 1)) n++;
    return n;
}

process_id_record* const some_id = reinterpret_cast<process_id_record*>(uptr(0x1000));

// A thread-group leader that never runs, asleep in the given state with a switch count.
struct fake_task {
    task_record t{};
    thread_record* stack = nullptr;

    fake_task(const char* name, s32 state, u32 switches, u32 flags = 0) {
        stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(stack, 0, kernel_stack_size);
        t.stack = stack;
        stack->owner_task = &t;
        t.run_state = state;
        t.task_flags = flags;
        t.voluntary_switches = switches;
        t.id_number = 100;
        t.id_links[id_link_task].id = some_id;
        std::strncpy(t.command_name, name, task_name_size - 1);
        list_init(&t.thread_group_link);
        list_add_tail(&t.all_tasks_link, &all_tasks);
    }
    ~fake_task() {
        list_del_init(&t.all_tasks_link);
        std::free(stack);
    }
};

class hung_task_test : public fake_node_test {
protected:
    void SetUp() override {
        fake_node_test::SetUp();
        list_init(&all_tasks);
        captured.clear();
        log_set_sink(capture);
        hung_task_warnings = 10;
        hung_task_check_count = 0x3fffff;
        hung_task_panic = 0;
        hung_task_stopped = 0;
    }
    void TearDown() override {
        log_set_sink(nullptr);
        list_init(&all_tasks);
        hung_task_sleep = sleep_timeout_interruptible;
        hung_task_task = nullptr;
        hung_task_timeout_secs = 600;
        fake_node_test::TearDown();
    }
    static void scan(u32 timeout = 1) {
        run_on_kernel_stack([&] { hung_task_scan(timeout); });
    }
};

// The first scan records the count, the second reports; a task that ran in between, or that
// sleeps killably, frozen, marked for the freezer to skip or never ran, is never reported.
TEST_F(hung_task_test, only_a_task_whose_count_stood_still_for_a_period_is_reported) {
    fake_task hung("hung", task_uninterruptible, 3);
    fake_task moving("moving", task_uninterruptible, 3);
    fake_task killable("killable", task_killable, 3);
    fake_task frozen("frozen", task_uninterruptible, 3, task_flag_frozen);
    fake_task skipped("skipped", task_uninterruptible, 3, task_flag_freezer_skip);
    fake_task never_ran("never_ran", task_uninterruptible, 0);
    fake_task awake("awake", task_interruptible, 3);
    scan();
    EXPECT_EQ(hung.t.hung_switch_count, 3u);
    EXPECT_EQ(captured.find("hung task:"), std::string::npos) << captured;
    moving.t.involuntary_switches = 1;
    scan(7);
    EXPECT_EQ(reports("hung"), 1u) << captured;
    EXPECT_NE(captured.find("hung task: hung (pid 100) blocked for more than 7 s"), std::string::npos);
    EXPECT_EQ(moving.t.hung_switch_count, 4u);
    for (const char* name : {"moving", "killable", "frozen", "skipped", "never_ran", "awake"})
        EXPECT_EQ(reports(name), 0u) << name;
    EXPECT_EQ(hung_task_warnings, 9);
}

// Once the reports are spent a hung task is still tracked (its count saved when it moves)
// but neither reported nor a reason to halt.
TEST_F(hung_task_test, a_spent_budget_keeps_tracking_without_reports_or_halt) {
    fake_task first("first", task_uninterruptible, 5);
    fake_task second("second", task_uninterruptible, 5);
    hung_task_warnings = 1;
    scan();
    scan();
    EXPECT_EQ(reports("first"), 1u);
    EXPECT_EQ(hung_task_warnings, 0);
    hung_task_panic = 1;   // would end the test process if reached
    scan();
    EXPECT_EQ(reports("second"), 0u);
    second.t.voluntary_switches = 9;
    scan();
    EXPECT_EQ(second.t.hung_switch_count, 9u);
    EXPECT_EQ(reports("first") + reports("second"), 1u);
}

// No scan after a fatal error or a panic; the scan stops at the task limit.
TEST_F(hung_task_test, scans_are_skipped_or_cut_short) {
    fake_task a("a", task_uninterruptible, 2);
    fake_task b("b", task_uninterruptible, 2);
    hung_task_panic_notify(nullptr, 0, nullptr);
    scan();
    EXPECT_EQ(a.t.hung_switch_count, 0u);
    hung_task_stopped = 0;
    hung_task_check_count = 1;
    scan();
    EXPECT_EQ(a.t.hung_switch_count, 2u);
    EXPECT_EQ(b.t.hung_switch_count, 0u);
}

std::vector<long> asked;
long woken_once(long ticks) {
    asked.push_back(ticks);
    if (asked.size() == 1) hung_task_timeout_secs = 5;   // as a write would, before its wake
    return asked.size() == 1 ? ticks / 2 : 0;
}

// Woken early, the detector reads the time-out again and sleeps a whole new period; 0 is the
// longest sleep there is.
TEST_F(hung_task_test, an_early_wake_restarts_the_period_with_the_new_time_out) {
    asked.clear();
    hung_task_sleep = woken_once;
    hung_task_timeout_secs = 120;
    EXPECT_EQ(hung_task_period_wait(), 5u);
    EXPECT_EQ(asked, (std::vector<long>{12000, 500}));
    asked = {0};
    hung_task_timeout_secs = 0;
    EXPECT_EQ(hung_task_period_wait(), 0u);
    EXPECT_EQ(asked.back(), 0x7fffffffl);
}

// The time-out's limits keep seconds x 100 within a sleep: beyond them, or negative, -22.
TEST_F(hung_task_test, time_out_writes_outside_the_limits_are_refused) {
    tunable_entry* e = &hung_task_table[0];
    ASSERT_STREQ(e->name, "hung_task_timeout_secs");
    hung_task_timeout_secs = 120;
    EXPECT_EQ(setting_write_text(e, "21474837"), -einval);
    EXPECT_EQ(setting_write_text(e, "4294967296"), -einval);
    EXPECT_EQ(setting_write_text(e, "-1"), -einval);
    EXPECT_EQ(hung_task_timeout_secs, 120u);
    EXPECT_EQ(setting_write_text(e, "21474836"), 0);
    EXPECT_EQ(hung_task_timeout_secs, 21474836u);
    EXPECT_EQ(setting_read_text(e), "21474836\n");
    for (const char* name : {"hung_task_check_count", "hung_task_warnings", "hung_task_panic"}) {
        tunable_entry* s = hung_task_table;
        while (s->name && strcmp(s->name, name)) s++;
        ASSERT_TRUE(s->name) << name;
        EXPECT_EQ(setting_write_text(s, "-1"), -einval) << name;
    }
    EXPECT_EQ(setting_write_text(&hung_task_table[3], "2"), -einval);
}

long sleep_until_woken(long ticks) {
    asked.push_back(ticks);
    if (asked.size() > 1) return 0;
    task_record* self = current_task();
    __atomic_store_n(&self->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
    __atomic_store_n(&hung_task_task, self, __ATOMIC_RELEASE);
    run_scheduler();
    return ticks;   // woken before the time ran out
}

// A write really wakes the sleeping detector on another CPU, which then sleeps the new period.
TEST_F(hung_task_test, a_write_of_the_time_out_wakes_the_detector) {
    asked.clear();
    hung_task_sleep = sleep_until_woken;
    hung_task_timeout_secs = 120;
    std::atomic<u32> period{0};
    run_on_kernel_stack(
        [&] {
            host_cpus_run_each(2, [&](int cpu) {
                if (cpu == 1) {
                    period = hung_task_period_wait();
                    return;
                }
                task_record* t;
                while (!(t = __atomic_load_n(&hung_task_task, __ATOMIC_ACQUIRE)) ||
                       __atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE))
                    cpu_relax();
                tunable_entry* e = &hung_task_table[0];
                size_t len = 1;
                u64 pos = 0;
                EXPECT_EQ(e->handler(e, 1, const_cast<char*>("3"), &len, &pos), 0);
            });
        },
        {0xffffffffu, 0});
    EXPECT_EQ(period.load(), 3u);
    EXPECT_EQ(asked, (std::vector<long>{12000, 300}));
    EXPECT_GE(host_cpu_parks(1), 1u);
}

}  // namespace
}  // namespace kern
